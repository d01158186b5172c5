#include "peer_process.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>
#include <thread>

#include "testutil.h"

extern char **environ;

namespace peers {

namespace {

constexpr int kLowestPort = 10000;
constexpr int kHighestPort = 60000;
constexpr const char *kLockDir = "/tmp/corvena-ports";

sockaddr_in loopback(int port)
{
	sockaddr_in sa{};
	sa.sin_family = AF_INET;
	sa.sin_port = htons((uint16_t)port);
	sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	return sa;
}

bool can_bind(int type, int port)
{
	const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
	if (fd < 0)
		return false;
	const sockaddr_in sa = loopback(port);
	const bool ok = 0 == bind(fd, (const sockaddr *)&sa, sizeof(sa));
	close(fd);
	return ok;
}

// First port of the kernel's ephemeral range: ports from there on may be
// taken at any time by any outgoing connection.
int ephemeral_start()
{
	std::ifstream f("/proc/sys/net/ipv4/ip_local_port_range");
	int lo = 0, hi = 0;
	if (f >> lo >> hi && lo > kLowestPort)
		return lo;
	return kHighestPort;
}

}  // namespace

bool wait_until(const std::function<bool()> &done, Millis timeout)
{
	const auto end = Clock::now() + timeout;
	for (;;) {
		if (done())
			return true;
		if (Clock::now() >= end)
			return done();
		std::this_thread::sleep_for(10ms);
	}
}

// --------------------------------------------------------------- ports

PortBlock::PortBlock()
{
	mkdir(kLockDir, 0777);
	chmod(kLockDir, 01777);
	const int slots = (ephemeral_start() - kLowestPort) / kSize;
	if (slots <= 0)
		throw std::runtime_error(
			"no port range below the ephemeral ports");
	static thread_local std::mt19937 rng(std::random_device{}());
	std::uniform_int_distribution<int> pick(0, slots - 1);
	for (int tries = 0; tries < 4 * slots; ++tries) {
		const int slot = pick(rng);
		const std::string lock =
			std::string(kLockDir) + "/" + std::to_string(slot);
		const int fd =
			open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
		if (fd < 0)
			continue;
		// held by another test process (or another block of this one:
		// an open-file-description lock conflicts within a process too)
		struct flock fl {};
		fl.l_type = F_WRLCK;
		fl.l_whence = SEEK_SET;
		if (fcntl(fd, F_OFD_SETLK, &fl) != 0) {
			close(fd);
			continue;
		}
		const int base = kLowestPort + slot * kSize;
		bool free = true;
		for (int p = base; free && p < base + kSize; ++p)
			free = can_bind(SOCK_DGRAM, p) &&
			       can_bind(SOCK_STREAM, p);
		if (!free) {
			close(fd);
			continue;
		}
		base_ = base;
		lock_fd_ = fd;
		return;
	}
	throw std::runtime_error("no free block of ports");
}

PortBlock::~PortBlock()
{
	if (lock_fd_ >= 0)
		close(lock_fd_);
}

bool udp_port_bound(int port)
{
	return !can_bind(SOCK_DGRAM, port);
}

int connect_loopback(int port)
{
	const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (fd < 0)
		return -1;
	const sockaddr_in sa = loopback(port);
	if (connect(fd, (const sockaddr *)&sa, sizeof(sa)) != 0) {
		const int err = errno;
		close(fd);
		errno = err;
		return -1;
	}
	return fd;
}

bool tcp_port_accepts(int port)
{
	const int fd = connect_loopback(port);
	if (fd < 0)
		return false;
	close(fd);
	return true;
}

bool sip_answers(int port, Millis timeout)
{
	const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	if (fd < 0)
		return false;
	sockaddr_in me = loopback(0);
	sockaddr_in to = loopback(port);
	socklen_t len = sizeof(me);
	bool answered = false;
	if (0 == bind(fd, (const sockaddr *)&me, sizeof(me)) &&
	    0 == getsockname(fd, (sockaddr *)&me, &len)) {
		static thread_local std::mt19937 rng(std::random_device{}());
		const std::string tag = std::to_string(rng());
		const std::string here =
			"127.0.0.1:" + std::to_string(ntohs(me.sin_port));
		const std::string there = "127.0.0.1:" + std::to_string(port);
		const std::string msg = "OPTIONS sip:" + there +
					" SIP/2.0\r\n"
					"Via: SIP/2.0/UDP " +
					here + ";branch=z9hG4bK" + tag +
					";rport\r\n"
					"Max-Forwards: 70\r\n"
					"From: <sip:probe@" +
					here + ">;tag=" + tag +
					"\r\n"
					"To: <sip:" +
					there +
					">\r\n"
					"Call-ID: probe-" +
					tag +
					"\r\n"
					"CSeq: 1 OPTIONS\r\n"
					"Content-Length: 0\r\n\r\n";
		if ((ssize_t)msg.size() == sendto(fd, msg.data(), msg.size(), 0,
						  (const sockaddr *)&to,
						  sizeof(to))) {
			pollfd p{fd, POLLIN, 0};
			char buf[2048];
			if (poll(&p, 1, (int)timeout.count()) == 1) {
				const ssize_t n = recv(fd, buf, sizeof(buf), 0);
				answered = n >= 8 &&
					   0 == memcmp(buf, "SIP/2.0 ", 8);
			}
		}
	}
	close(fd);
	return answered;
}

// --------------------------------------------------------------- children

ChildProcess::~ChildProcess()
{
	stop();
}

bool ChildProcess::start(const ChildSpec &spec)
{
	if (pid_ > 0) {
		error_ = "already started";
		return false;
	}
	if (spec.argv.empty()) {
		error_ = "no program";
		return false;
	}
	status_.reset();
	output_path_ = spec.dir + "/" + spec.output_name;

	// everything the child needs is made before fork: after it, the child
	// of a threaded test may only make async-signal-safe calls
	std::vector<char *> argv;
	for (const auto &a : spec.argv)
		argv.push_back(const_cast<char *>(a.c_str()));
	argv.push_back(nullptr);
	// an entry of spec.env replaces an inherited one of the same name:
	// with both present, the child would read the inherited one first
	const auto overridden = [&spec](const char *e) {
		for (const auto &x : spec.env) {
			const size_t eq = x.find('=');
			if (eq != std::string::npos &&
			    !std::strncmp(e, x.c_str(), eq + 1))
				return true;
		}
		return false;
	};
	std::vector<char *> envp;
	for (char **e = environ; *e; ++e) {
		if (!overridden(*e))
			envp.push_back(*e);
	}
	for (const auto &e : spec.env)
		envp.push_back(const_cast<char *>(e.c_str()));
	envp.push_back(nullptr);
	const int out = open(output_path_.c_str(),
			     O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
	const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
	int report[2];
	if (out < 0 || in < 0 || pipe2(report, O_CLOEXEC) != 0) {
		error_ = std::string("cannot prepare the child: ") +
			 strerror(errno);
		if (out >= 0)
			close(out);
		if (in >= 0)
			close(in);
		return false;
	}
	const pid_t parent = getpid();
	const char *dir = spec.dir.c_str();
	const int death_signal = spec.death_signal;

	const pid_t pid = fork();
	if (pid == 0) {
		int err = 0;
		setpgid(0, 0);
		if (prctl(PR_SET_PDEATHSIG, death_signal) != 0)
			err = errno;
		if (getppid() != parent)
			_exit(127);  // the test is already gone
		sigset_t none;
		sigemptyset(&none);
		sigprocmask(SIG_SETMASK, &none, nullptr);
		if (!err && chdir(dir) != 0)
			err = errno;
		if (!err &&
		    (dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0))
			err = errno;
		if (!err) {
			execvpe(argv[0], argv.data(), envp.data());
			err = errno;
		}
		(void)!write(report[1], &err, sizeof(err));
		_exit(127);
	}
	close(report[1]);
	close(out);
	close(in);
	if (pid < 0) {
		error_ = std::string("fork: ") + strerror(errno);
		close(report[0]);
		return false;
	}
	pid_ = pid;
	setpgid(pid,
		pid);  // also from here, so the group exists when we signal it
	// the report pipe closes on a successful exec, or carries the errno
	int err = 0;
	ssize_t n;
	do
		n = read(report[0], &err, sizeof(err));
	while (n < 0 && errno == EINTR);
	close(report[0]);
	if (n == (ssize_t)sizeof(err)) {
		error_ = "cannot run " + spec.argv[0] + ": " + strerror(err);
		reap(true);
		pid_ = -1;
		return false;
	}
	return true;
}

// Collects the exit status. The leader is reaped only after the rest of
// its group was killed: while it is a zombie its id stays reserved, so the
// group id cannot name anybody else's processes.
bool ChildProcess::reap(bool block)
{
	if (pid_ <= 0 || status_)
		return true;
	siginfo_t si{};
	const int flags = WEXITED | WNOWAIT | (block ? 0 : WNOHANG);
	if (waitid(P_PID, (id_t)pid_, &si, flags) != 0 || si.si_pid != pid_)
		return false;
	kill(-pid_, SIGKILL);  // helpers it left behind in its group
	int st = 0;
	waitpid(pid_, &st, 0);
	status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
	return true;
}

bool ChildProcess::running()
{
	return pid_ > 0 && !reap(false);
}

std::optional<int> ChildProcess::wait_exit(Millis timeout)
{
	if (pid_ <= 0)
		return status_;
	wait_until([this] { return reap(false); }, timeout);
	return status_;
}

void ChildProcess::signal(int sig)
{
	if (pid_ > 0 && !status_)
		kill(-pid_, sig);
}

int ChildProcess::stop(Millis grace)
{
	if (pid_ <= 0)
		return -1;
	if (!status_) {
		kill(-pid_, SIGTERM);
		if (!wait_exit(grace)) {
			kill(-pid_, SIGKILL);
			reap(true);
		}
	}
	const int st = *status_;
	pid_ = -1;
	status_ = st;
	return st;
}

std::string ChildProcess::output() const
{
	return testutil::read_file(output_path_);
}

bool ChildProcess::wait_output(std::string_view text, Millis timeout,
			       size_t from) const
{
	return wait_until(
		[&] {
			const std::string out = output();
			return out.size() > from &&
			       out.find(text, from) != std::string::npos;
		},
		timeout);
}

// Never inherited: a program started while it is held (wine's server,
// which outlives the program that started it) would hold the port on
HeldPort::HeldPort(int type, int port)
    : fd_(socket(AF_INET, type | SOCK_CLOEXEC, 0))
{
	sockaddr_in a{};
	a.sin_family = AF_INET;
	a.sin_port = htons(uint16_t(port));
	a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	ok_ = fd_ >= 0 &&
	      bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
	      (type != SOCK_STREAM || listen(fd_, 1) == 0);
}

HeldPort::~HeldPort()
{
	if (fd_ >= 0)
		close(fd_);
}

}  // namespace peers
