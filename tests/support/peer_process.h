// Ports and child processes for tests that run real peers on 127.0.0.1.
//
//   PortBlock     32 consecutive ports, free for UDP and TCP on 127.0.0.1,
//                 picked at random below the kernel's ephemeral range and
//                 held by a lock file for the object's lifetime, so that
//                 tests running in parallel (several ctest processes) never
//                 pick the same ones.
//   ChildProcess  a program started in a folder of the test's, in its own
//                 process group, stdin from /dev/null, stdout and stderr
//                 appended to one file; it gets `death_signal` when the
//                 thread that started it ends (PR_SET_PDEATHSIG), so nothing
//                 outlives a crashed test. stop() sends SIGTERM to the whole
//                 group, then SIGKILL after a bound.
//   wait_until    polls a condition until it holds or a deadline passes:
//                 the deadline only bounds a hang, it is never the thing
//                 being checked.
//
// Usage:
//   peers::PortBlock ports;                  // ports[0] .. ports[31]
//   peers::ChildProcess p;
//   ASSERT_TRUE(p.start({.argv = {"prog", "-x"}, .dir = tmp.path()}))
//           << p.error();
//   ASSERT_TRUE(p.wait_output("ready", 20s)) << p.output();
//   ASSERT_TRUE(peers::wait_until(
//           [&] { return peers::udp_port_bound(ports[0]); }, 20s));
//   p.stop();                 // exit status, 128 + signal if killed
//
// Start fixtures from the test's own thread: the death signal goes out
// when the starting thread ends, not only when the process does.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace peers {

using Clock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;
using namespace std::chrono_literals;

// How long fixtures wait for a peer to come up or go down: bounds a hang.
constexpr Millis kStartTimeout = 30s;
constexpr Millis kStopTimeout = 10s;

// Polls `done` (every few milliseconds) until it returns true or `timeout`
// has passed; returns its last result.
bool wait_until(const std::function<bool()> &done, Millis timeout);

class PortBlock {
public:
	static constexpr int kSize = 32;

	PortBlock();  // throws std::runtime_error when no block can be had
	~PortBlock();
	PortBlock(const PortBlock &) = delete;
	PortBlock &operator=(const PortBlock &) = delete;

	int base() const { return base_; }
	int operator[](int i) const { return base_ + i; }

private:
	int base_ = -1;
	int lock_fd_ = -1;
};

// A socket that holds 127.0.0.1:port (SOCK_DGRAM or SOCK_STREAM, the
// latter listening) while it lives: an engine configured for that port
// cannot start.
class HeldPort {
public:
	HeldPort(int type, int port);
	~HeldPort();
	HeldPort(const HeldPort &) = delete;
	HeldPort &operator=(const HeldPort &) = delete;
	bool ok() const { return ok_; }

private:
	int fd_;
	bool ok_ = false;
};

// True when a UDP socket is bound to 127.0.0.1:port (a bind there fails).
bool udp_port_bound(int port);
// A TCP connection to 127.0.0.1:port (a blocking socket, closed on exec);
// -1 with errno set when it is not accepted.
int connect_loopback(int port);
// True when a TCP connection to 127.0.0.1:port is accepted.
bool tcp_port_accepts(int port);
// Sends one SIP OPTIONS request over UDP to 127.0.0.1:port; true when any
// SIP response comes back within `timeout`.
bool sip_answers(int port, Millis timeout = 500ms);

struct ChildSpec {
	std::vector<std::string> argv;           // argv[0] is looked up in PATH
	std::string dir;                         // working folder (must exist)
	std::string output_name = "output.log";  // in dir: stdout and stderr
	int death_signal = SIGKILL;      // when the starting thread ends
	std::vector<std::string> env{};  // NAME=VALUE, replacing inherited
};

class ChildProcess {
public:
	ChildProcess() = default;
	~ChildProcess();
	ChildProcess(const ChildProcess &) = delete;
	ChildProcess &operator=(const ChildProcess &) = delete;

	// Starts the program; false (with error()) when it cannot be executed.
	bool start(const ChildSpec &spec);
	bool running();
	pid_t pid() const { return pid_; }

	// The exit status once the program has ended: its exit code, or 128 +
	// the signal that ended it. Empty while it still runs after `timeout`.
	std::optional<int> wait_exit(Millis timeout);
	// Ends the whole process group: SIGTERM, then SIGKILL after `grace`.
	// Returns the exit status (as wait_exit), -1 when never started.
	int stop(Millis grace = kStopTimeout);
	// Sends a signal to the program's process group.
	void signal(int sig);

	std::string output() const;  // what it wrote so far
	const std::string &output_path() const { return output_path_; }
	// Waits until the output holds `text` at or after byte `from`.
	bool wait_output(std::string_view text, Millis timeout,
			 size_t from = 0) const;
	const std::string &error() const { return error_; }

private:
	bool reap(bool block);

	pid_t pid_ = -1;
	std::optional<int> status_;
	std::string output_path_;
	std::string error_;
};

}  // namespace peers
