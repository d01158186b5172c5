// The Windows Corvena.clap under wine with a store file that another
// program (tests/win/hold_file.cpp) holds unshared when the engine
// starts: the engine neither reads nor writes over it, the page is told,
// and once the program lets go the accounts are read and register.
#include <gtest/gtest.h>

#include <string>

#include "calls_rig.h"
#include "peer_registrar.h"
#include "testutil.h"
#include "web_rig.h"
#include "wine_rig.h"

namespace {

using callstest::Json;
using winetest::WineRig;

TEST(WineStores, AnAccountsFileHeldAtTheStartIsReadOnceItIsFree)
{
	std::string why;
	if (!winetest::available(&why))
		GTEST_SKIP() << why;
	if (!testutil::exists(winetest::hold_file_exe()))
		GTEST_SKIP() << winetest::hold_file_exe() << " is not built";

	peers::Registrar reg{std::vector<peers::SipUser>{{"2001", "pw-2001"}}};
	ASSERT_TRUE(reg.start()) << reg.log();

	WineRig rig;
	const std::string stored =
		"{\"0\":{\"user\":\"2001\",\"password\":\"pw-2001\","
		"\"domain\":\"" +
		reg.domain() + "\"}}";
	ASSERT_TRUE(rig.write("accounts.json", stored));

	const std::string ready = rig.tmp() + "/held",
			  stop = rig.tmp() + "/let-go";
	auto holder = rig.start_program(
		{winetest::hold_file_exe(),
		 winetest::win_path(rig.file("accounts.json")),
		 winetest::win_path(ready), winetest::win_path(stop)});
	ASSERT_TRUE(holder);
	ASSERT_TRUE(webtest::eventually(
		[&] { return testutil::exists(ready) || !holder->running(); },
		60))
		<< holder->output();
	ASSERT_TRUE(testutil::exists(ready)) << holder->output();

	ASSERT_TRUE(rig.start()) << rig.output();
	auto page = rig.page("/ws_baresip");
	ASSERT_TRUE(page);
	auto first = page->wait_object();
	ASSERT_TRUE(first);
	EXPECT_FALSE(first->has("0"));
	auto told = page->wait_callback("NOTSTORED");
	ASSERT_TRUE(told) << rig.log();
	EXPECT_EQ("Could not read the accounts: another program holds the "
		  "file; it is read again as soon as it can be",
		  told->get("message").str());

	testutil::write_file(stop, "stop\n");
	EXPECT_TRUE(holder->wait_exit(peers::Millis(60000)));
	EXPECT_TRUE(page->wait_object(
		[](const Json &j) {
			return j.get("0").get("user").str() == "2001" &&
			       j.get("0").get("status").boolean();
		},
		60))
		<< rig.log();

	EXPECT_EQ(0, rig.stop()) << rig.output();
	// the file was only read: what it held is there, nothing kept aside
	EXPECT_EQ(stored, rig.read("accounts.json"));
	EXPECT_FALSE(testutil::exists(rig.file("accounts.json.broken")));
	const std::string log = rig.log();
	EXPECT_NE(std::string::npos,
		  log.find("accounts.json is held by another program; it is "
			   "read again once it can be"))
		<< log;
}

}  // namespace
