// The host process's signal dispositions around a plug-in file's load and
// unload: a host sets SIGPIPE as it likes (left at the default, ignored,
// or a handler of its own) before it loads the file; the file must leave
// that, and every other signal's disposition, as it found it, so that a
// SIGPIPE after the unload goes where the host meant it to.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

namespace sigtest {

enum class Disposition { kDefault, kIgnored, kHostHandler };

inline const char *name(Disposition d)
{
	switch (d) {
	case Disposition::kDefault:
		return "Default";
	case Disposition::kIgnored:
		return "Ignored";
	case Disposition::kHostHandler:
		return "HostHandler";
	}
	return "?";
}

// gtest's name of a case
inline void PrintTo(Disposition d, std::ostream *os)
{
	*os << name(d);
}

// Every disposition, for a test's cases, and a case's name
inline auto all_dispositions()
{
	return ::testing::Values(Disposition::kDefault, Disposition::kIgnored,
				 Disposition::kHostHandler);
}

inline std::string case_name(const ::testing::TestParamInfo<Disposition> &i)
{
	return name(i.param);
}

inline volatile sig_atomic_t host_handler_calls = 0;

inline void host_handler(int)
{
	host_handler_calls = host_handler_calls + 1;
}

// Sets the host's own disposition of SIGPIPE
inline void set_sigpipe(Disposition d)
{
	struct sigaction sa;
	std::memset(&sa, 0, sizeof(sa));
	sigemptyset(&sa.sa_mask);
	switch (d) {
	case Disposition::kDefault:
		sa.sa_handler = SIG_DFL;
		break;
	case Disposition::kIgnored:
		sa.sa_handler = SIG_IGN;
		break;
	case Disposition::kHostHandler:
		sa.sa_handler = host_handler;
		sa.sa_flags = SA_RESTART;
		break;
	}
	sigaction(SIGPIPE, &sa, nullptr);
}

// Every catchable signal's handler and flags, in signal order
struct Dispositions {
	std::vector<void *> handler;
	std::vector<int> flags;

	static Dispositions now()
	{
		Dispositions d;
		for (int sig = 1; sig < NSIG; ++sig) {
			struct sigaction sa;
			std::memset(&sa, 0, sizeof(sa));
			if (sig == SIGKILL || sig == SIGSTOP ||
			    sigaction(sig, nullptr, &sa) != 0) {
				d.handler.push_back(nullptr);
				d.flags.push_back(0);
				continue;
			}
			d.handler.push_back(
				reinterpret_cast<void *>(sa.sa_handler));
			d.flags.push_back(sa.sa_flags);
		}
		return d;
	}

	// the signals whose disposition differs from `o`'s, by name
	std::string changed_from(const Dispositions &o) const
	{
		std::string s;
		for (size_t i = 0; i < handler.size(); ++i)
			if (handler[i] != o.handler[i] ||
			    flags[i] != o.flags[i])
				s += std::string(s.empty() ? "" : ", ") +
				     sigabbrev_np(int(i) + 1);
		return s;
	}
};

// What a SIGPIPE does to the process now, tried in a child of it: "exit"
// when the process goes on as the host's disposition `d` says (ignored,
// or the host's handler ran once), else the signal that ended it ("PIPE"
// for the default disposition)
inline std::string sigpipe_outcome(Disposition d)
{
	const pid_t pid = fork();
	if (pid == 0) {
		host_handler_calls = 0;
		raise(SIGPIPE);
		const int want = d == Disposition::kHostHandler ? 1 : 0;
		_exit(host_handler_calls == want ? 0 : 3);
	}
	int status = 0;
	if (pid < 0 || waitpid(pid, &status, 0) != pid)
		return "no child";
	if (WIFSIGNALED(status))
		return sigabbrev_np(WTERMSIG(status));
	return WEXITSTATUS(status) == 0 ? "exit" : "the host's handler missed";
}

// The outcome a SIGPIPE must have under the host's own disposition
inline std::string expected_outcome(Disposition d)
{
	return d == Disposition::kDefault ? "PIPE" : "exit";
}

// One life of a plug-in file under the host's SIGPIPE disposition `d`:
// `start` loads the file and starts its engine (false, with *err, when it
// cannot), `stop` stops the engine and unloads the file (false when the
// file stays in the process). Every disposition is the host's while the
// engine runs and after the unload, and a SIGPIPE then lands where the
// host meant it to.
template <class Start, class Stop>
void expect_dispositions_kept(Disposition d, Start start, Stop stop)
{
	set_sigpipe(d);
	const Dispositions before = Dispositions::now();

	std::string err;
	ASSERT_TRUE(start(&err)) << err;
	EXPECT_EQ("", Dispositions::now().changed_from(before))
		<< "changed while the engine runs";
	ASSERT_TRUE(stop()) << "the plug-in file stays in the process";

	EXPECT_EQ("", Dispositions::now().changed_from(before))
		<< "changed after the unload";
	EXPECT_EQ(expected_outcome(d), sigpipe_outcome(d));
}

}  // namespace sigtest
