/**
 * @file mem_ref.h  An owning handle for the real-time library's
 * reference-counted objects: the reference it holds is dropped
 * (mem_deref) exactly once, when the handle goes or is reset.
 *
 * Use it on the engine thread, or on a host thread inside the engine's
 * thread lock, never on the audio thread. libre's reference counts are
 * atomic, but dropping the last reference frees the block and runs its
 * destructor, and destructors change engine state (lists, timers, other
 * objects) that only the engine thread may touch; a free on the audio
 * thread is also a call into the allocator. The audio thread's side is
 * guarded by AudioRt.StepsTakeNoLockAllocateNothingLogNothingAndMakeNoSyscall
 * (tests/unit/audio_rt_test.cpp), which trips on any free there.
 *
 * make_ref<T>() puts a C++ object in such a block, so that the block's
 * last mem_deref also runs ~T.
 */
#pragma once

#include <cstddef>
#include <new>
#include <utility>

#include <re.h>

template <class T> class Ref {
public:
	Ref() noexcept = default;
	/** Takes over one reference that the caller holds */
	explicit Ref(T *adopt) noexcept : p_(adopt) {}
	Ref(const Ref &) = delete;
	Ref &operator=(const Ref &) = delete;
	Ref(Ref &&o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
	Ref &operator=(Ref &&o) noexcept
	{
		reset(std::exchange(o.p_, nullptr));
		return *this;
	}
	~Ref() { reset(); }

	/** Drops the reference held and takes over p (may be nullptr) */
	void reset(T *p = nullptr) noexcept
	{
		T *old = std::exchange(p_, p);
		if (old)
			mem_deref(old);
	}

	/** Gives up the reference without dropping it */
	[[nodiscard]] T *release() noexcept
	{
		return std::exchange(p_, nullptr);
	}

	/** For the library's allocators: odict_alloc(x.out(), 32) */
	T **out() noexcept
	{
		reset();
		return &p_;
	}

	T *get() const noexcept { return p_; }
	T *operator->() const noexcept { return p_; }
	explicit operator bool() const noexcept { return p_ != nullptr; }

private:
	T *p_ = nullptr;
};

/*
 * Makes a T in a new block of the real-time library, T{args...}: the
 * block's destructor handler runs ~T when the last reference goes (by
 * mem_deref, as for any block). A record with its own clean-up (detach,
 * unlink) names it as Cleanup: that runs first, on the whole object, then
 * ~T. An empty handle when there is no memory.
 *
 *   Ref<Rec> r = make_ref<Rec, rec_cleanup>(Rec{.a = 1});
 */
template <class T, void (*Cleanup)(T *) noexcept = nullptr, class... Args>
[[nodiscard]] Ref<T> make_ref(Args &&...args) noexcept
{
	static_assert(alignof(T) <= alignof(std::max_align_t),
		      "the library's blocks are aligned for max_align_t");

	struct Handler {
		static void destroy(void *arg) noexcept
		{
			T *obj = static_cast<T *>(arg);
			if constexpr (Cleanup != nullptr)
				Cleanup(obj);
			obj->~T();
		}
	};

	void *mem = mem_zalloc(sizeof(T), Handler::destroy);
	if (!mem)
		return Ref<T>();

	return Ref<T>(new (mem) T{std::forward<Args>(args)...});
}
