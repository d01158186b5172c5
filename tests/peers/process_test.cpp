// The ports and child-process fixture: blocks of free ports that parallel
// tests never share, output capture, exit codes, stopping a whole process
// group, and children that end with the test that started them.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>

#include "peer_process.h"
#include "testutil.h"

namespace {

using namespace peers;

// Gone, or a zombie nobody reaps (orphans go to an init that may not).
bool process_gone(pid_t pid)
{
	const std::string stat =
		testutil::read_file("/proc/" + std::to_string(pid) + "/stat");
	if (stat.empty())
		return true;
	const size_t paren = stat.rfind(')');
	return paren != std::string::npos && paren + 2 < stat.size() &&
	       stat[paren + 2] == 'Z';
}

TEST(PortBlock, BlocksInOneProcessAreDistinctAndFree)
{
	PortBlock a, b, c;
	std::set<int> bases = {a.base(), b.base(), c.base()};
	EXPECT_EQ(3u, bases.size());
	for (const PortBlock *blk : {&a, &b, &c}) {
		EXPECT_GE(blk->base(), 10000);
		for (int i = 0; i < PortBlock::kSize; ++i) {
			EXPECT_FALSE(udp_port_bound((*blk)[i])) << (*blk)[i];
			EXPECT_FALSE(tcp_port_accepts((*blk)[i])) << (*blk)[i];
		}
	}
	for (int x : bases)
		for (int y : bases)
			if (x != y) {
				EXPECT_GE(std::abs(x - y), PortBlock::kSize);
			}
}

TEST(PortBlock, NothingAnswersSipOnAFreePort)
{
	PortBlock ports;
	EXPECT_FALSE(sip_answers(ports[0], 200ms));
}

TEST(ChildProcess, CapturesBothStreamsAndTheExitCode)
{
	testutil::TempDir tmp("corvena-child");
	ChildProcess p;
	ASSERT_TRUE(
		p.start({.argv = {"sh", "-c",
				  "pwd; echo to-out; echo to-err >&2; exit 3"},
			 .dir = tmp.path()}))
		<< p.error();
	const auto st = p.wait_exit(kStopTimeout);
	ASSERT_TRUE(st.has_value());
	EXPECT_EQ(3, *st);
	const std::string out = p.output();
	EXPECT_NE(std::string::npos, out.find(tmp.path() + "\n"))
		<< out;  // ran in its folder
	EXPECT_NE(std::string::npos, out.find("to-out\n")) << out;
	EXPECT_NE(std::string::npos, out.find("to-err\n")) << out;
	EXPECT_FALSE(p.running());
}

TEST(ChildProcess, WaitsForAnOutputLineAndPassesEnvironment)
{
	testutil::TempDir tmp("corvena-child");
	ChildProcess p;
	ASSERT_TRUE(
		p.start({.argv = {"sh", "-c",
				  "echo \"value=$CORVENA_FIXTURE\"; env | grep "
				  "'^HOME=';"
				  " echo listed; exec sleep 600"},
			 .dir = tmp.path(),
			 .env = {"CORVENA_FIXTURE=42", "HOME=" + tmp.path()}}));
	EXPECT_TRUE(p.wait_output("value=42\n", kStartTimeout)) << p.output();
	// an entry given replaces the inherited one: the child sees one HOME
	ASSERT_TRUE(p.wait_output("listed\n", kStartTimeout)) << p.output();
	EXPECT_EQ(1, testutil::count_of(p.output(), "HOME=")) << p.output();
	EXPECT_EQ(1,
		  testutil::count_of(p.output(), "HOME=" + tmp.path() + "\n"))
		<< p.output();
	EXPECT_TRUE(p.running());
	EXPECT_EQ(128 + SIGTERM, p.stop());
}

TEST(ChildProcess, ReportsAProgramThatCannotRun)
{
	testutil::TempDir tmp("corvena-child");
	ChildProcess p;
	EXPECT_FALSE(
		p.start({.argv = {"/nonexistent/program"}, .dir = tmp.path()}));
	EXPECT_NE(std::string::npos, p.error().find("No such file"))
		<< p.error();
	EXPECT_FALSE(p.running());
}

TEST(ChildProcess, StopEndsTheWholeGroupEvenWhenTermIsIgnored)
{
	testutil::TempDir tmp("corvena-child");
	ChildProcess p;
	ASSERT_TRUE(p.start(
		{.argv = {"sh", "-c",
			  "trap '' TERM; sleep 600 & echo helper $!; wait"},
		 .dir = tmp.path()}));
	ASSERT_TRUE(p.wait_output("helper ", kStartTimeout));
	ASSERT_TRUE(wait_until(
		[&] { return p.output().find('\n') != std::string::npos; },
		20s));
	const pid_t helper =
		std::stoi(p.output().substr(p.output().find("helper ") + 7));
	EXPECT_FALSE(process_gone(helper));
	// the grace only bounds how long SIGTERM may take; it is ignored here
	EXPECT_EQ(128 + SIGKILL, p.stop(200ms));
	EXPECT_TRUE(wait_until([&] { return process_gone(helper); }, 20s));
}

TEST(ChildProcess, EndsWhenTheProcessThatStartedItDies)
{
	testutil::TempDir tmp("corvena-child");
	int report[2];
	ASSERT_EQ(0, pipe(report));
	const pid_t starter = fork();
	ASSERT_GE(starter, 0);
	if (starter == 0) {
		close(report[0]);
		auto *p = new ChildProcess;  // never destroyed: as if the test
					     // crashed
		pid_t pid = -1;
		if (p->start({.argv = {"sleep", "600"}, .dir = tmp.path()}))
			pid = p->pid();
		(void)!write(report[1], &pid, sizeof(pid));
		_exit(0);
	}
	close(report[1]);
	pid_t child = -1;
	ASSERT_EQ((ssize_t)sizeof(child),
		  read(report[0], &child, sizeof(child)));
	close(report[0]);
	ASSERT_GT(child, 0);
	waitpid(starter, nullptr, 0);
	EXPECT_TRUE(wait_until([&] { return process_gone(child); }, 20s));
}

}  // namespace
