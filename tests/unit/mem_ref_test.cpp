// make_ref: a C++ object in a block of the real-time library, destroyed by
// the block's last mem_deref
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/base/mem_ref.h"

namespace {

// Tallies shared by every Rec and by rec_cleanup, so a test can read afterwards how often each
// teardown step ran and in which order.
struct Counts {
	int cleanups = 0;
	int destructors = 0;
	bool cleanup_before_destructor = false;
};

// Rec's members have destructors of their own, so shared.use_count() shows whether the block's
// last deref destroyed them. counts must point at a live Counts, because ~Rec dereferences it.
struct Rec {
	Counts *counts = nullptr;
	std::string name;
	std::shared_ptr<int> shared;
	std::vector<int> values;

	~Rec() { ++counts->destructors; }
};

// Passed as make_ref's second template argument. It runs on the last deref while every member is
// still intact.
void rec_cleanup(Rec *r) noexcept
{
	++r->counts->cleanups;
	// the whole object is still there
	r->counts->cleanup_before_destructor =
		r->counts->destructors == 0 && r->name == "kept";
}

TEST(MakeRef, ConstructsFromTheArgumentsOrFromAnObject)
{
	Counts counts;
	// The arguments fill Rec's members in their order, with nullptr becoming an empty shared_ptr.
	Ref<Rec> a = make_ref<Rec>(&counts, "by member", nullptr,
				   std::vector<int>{5});
	ASSERT_TRUE(a);
	EXPECT_EQ("by member", a->name);
	EXPECT_EQ(nullptr, a->shared);
	EXPECT_EQ((std::vector<int>{5}), a->values);

	auto shared = std::make_shared<int>(7);
	Ref<Rec> r = make_ref<Rec>(Rec{&counts, "kept", shared, {1, 2, 3}});
	ASSERT_TRUE(r);
	EXPECT_EQ(&counts, r->counts);
	EXPECT_EQ("kept", r->name);
	EXPECT_EQ(shared, r->shared);
	EXPECT_EQ((std::vector<int>{1, 2, 3}), r->values);
}

TEST(MakeRef, NoArgumentsValueInitialise)
{
	struct Plain {
		int a;
		double b;
		void *c;
	};
	// With no arguments, every member reads as zero or null.
	Ref<Plain> r = make_ref<Plain>();
	ASSERT_TRUE(r);
	EXPECT_EQ(0, r->a);
	EXPECT_EQ(0.0, r->b);
	EXPECT_EQ(nullptr, r->c);
}

TEST(MakeRef, DestructorRunsOnceOnTheLastDeref)
{
	Counts counts;
	auto shared = std::make_shared<int>(7);
	Rec *raw = nullptr;
	{
		Ref<Rec> r = make_ref<Rec>(&counts, "kept", shared,
					   std::vector<int>{});
		ASSERT_TRUE(r);
		EXPECT_EQ(2, shared.use_count());
		// mem_ref adds a second reference, so leaving the scope drops only r's. raw then holds the
		// last reference.
		raw = static_cast<Rec *>(mem_ref(r.get()));
	}
	// one reference left: nothing destroyed yet
	EXPECT_EQ(0, counts.destructors);
	EXPECT_EQ(2, shared.use_count());
	EXPECT_EQ("kept", raw->name);

	EXPECT_EQ(nullptr, mem_deref(raw));
	EXPECT_EQ(1, counts.destructors);
	// the members' own destructors ran: the shared count dropped
	EXPECT_EQ(1, shared.use_count());
}

TEST(MakeRef, CleanupRunsOnceBeforeTheDestructor)
{
	Counts counts;
	auto shared = std::make_shared<int>(1);
	{
		Ref<Rec> r = make_ref<Rec, rec_cleanup>(&counts, "kept", shared,
							std::vector<int>{4});
		ASSERT_TRUE(r);
		// second adopts the reference from mem_ref, so r.reset() leaves one holder and nothing is
		// torn down until second goes out of scope.
		Ref<Rec> second(static_cast<Rec *>(mem_ref(r.get())));
		r.reset();
		EXPECT_EQ(0, counts.cleanups);
		EXPECT_EQ(0, counts.destructors);
	}
	EXPECT_EQ(1, counts.cleanups);
	EXPECT_EQ(1, counts.destructors);
	EXPECT_TRUE(counts.cleanup_before_destructor);
	EXPECT_EQ(1, shared.use_count());
}

}  // namespace
