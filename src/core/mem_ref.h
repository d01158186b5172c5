/**
 * @file mem_ref.h  An owning handle for the real-time library's
 * reference-counted objects: the reference it holds is dropped
 * (mem_deref) exactly once, when the handle goes or is reset.
 *
 * libre's reference counts are not atomic: use it on the engine thread,
 * or on a host thread inside the engine's thread lock, never on the
 * audio thread.
 */
#pragma once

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
