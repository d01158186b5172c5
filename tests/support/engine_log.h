// The engine's log lines, kept in order while a capture is registered,
// for the tests that link the plug-in's code. The engine calls its log
// handlers without a lock of its own: start and stop a capture while no
// engine thread runs. One capture at a time.
//
//   testutil::EngineLog log;      // in a fixture: registered in SetUp
//   log.start();  ...  EXPECT_EQ(1u, log.count("corplugin: ready\n"));
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "core/base/engine_compat.h"

namespace testutil {

class EngineLog {
public:
	EngineLog() = default;
	~EngineLog() { stop(); }
	EngineLog(const EngineLog &) = delete;
	EngineLog &operator=(const EngineLog &) = delete;

	void start()
	{
		if (current_ == this)
			return;
		current_ = this;
		log_.h = handler;
		log_register_handler(&log_);
	}
	void stop()
	{
		if (current_ != this)
			return;
		log_unregister_handler(&log_);
		current_ = nullptr;
	}

	// Lines equal to line, holding part, starting with prefix
	size_t count(const std::string &line) const
	{
		return count_if(
			[&](const std::string &s) { return s == line; });
	}
	size_t count_part(const std::string &part) const
	{
		return count_if([&](const std::string &s) {
			return s.find(part) != std::string::npos;
		});
	}
	size_t count_prefix(const std::string &prefix) const
	{
		return count_if([&](const std::string &s) {
			return s.rfind(prefix, 0) == 0;
		});
	}

	std::vector<std::string> lines() const
	{
		std::lock_guard<std::mutex> l(mu_);
		return lines_;
	}
	std::string text() const
	{
		std::string t;
		for (const auto &s : lines())
			t += s;
		return t;
	}
	bool empty() const
	{
		std::lock_guard<std::mutex> l(mu_);
		return lines_.empty();
	}
	void clear()
	{
		std::lock_guard<std::mutex> l(mu_);
		lines_.clear();
	}

private:
	static void handler(uint32_t, const char *msg)
	{
		EngineLog *self = current_;
		if (!self)
			return;
		std::lock_guard<std::mutex> l(self->mu_);
		self->lines_.push_back(msg ? msg : "");
	}
	template <class Pred> size_t count_if(Pred pred) const
	{
		std::lock_guard<std::mutex> l(mu_);
		size_t n = 0;
		for (const auto &s : lines_)
			n += pred(s);
		return n;
	}

	static inline EngineLog *current_ = nullptr;
	mutable std::mutex mu_;
	std::vector<std::string> lines_;
	struct log log_ {};
};

}  // namespace testutil
