// A test fixture around one WebRig: the plug-in started in the project's
// host with its page on a port of this machine, and websockets to it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "web_client.h"
#include "web_rig.h"

namespace webtest {

class WebRigTest : public ::testing::Test {
protected:
	WebRig rig;
	uint16_t port = 0;

	void start()
	{
		std::string err;
		ASSERT_TRUE(rig.start(&err)) << err;
		port = rig.port();
		ASSERT_NE(0, port) << rig.log();
	}

	std::unique_ptr<WsClient> ws(const std::string &path,
				     const std::string &extra = "")
	{
		std::string err;
		auto c = WsClient::open(port, path, &err, extra);
		EXPECT_TRUE(c) << path << ": " << err;
		return c;
	}
};

}  // namespace webtest
