// What the tests of Steinberg's VST3 validator share on both systems: its
// modes with the number of tests its suite runs in each, the counts of
// its result line, and the run with the engine unable to start.
#ifndef CORVENA_TEST_VST3_VALIDATOR_CASES_H
#define CORVENA_TEST_VST3_VALIDATOR_CASES_H

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <regex>
#include <string>
#include <utility>
#include <vector>

namespace vst3test {

struct Mode {
	const char *name;
	std::vector<std::string> args;
	int tests;  // what the suite runs in this mode
};

inline void PrintTo(const Mode &m, std::ostream *os)
{
	*os << m.name;
}

inline auto modes()
{
	return ::testing::Values(Mode{"Default", {}, 47},
				 Mode{"Extensive", {"-e"}, 537},
				 Mode{"FreshInstancePerTest", {"-l"}, 47});
}

inline std::string mode_name(const ::testing::TestParamInfo<Mode> &i)
{
	return i.param.name;
}

// The counts of "Result: N tests passed, M tests failed"; {-1, -1} when
// there is no such line.
inline std::pair<int, int> result_line(const std::string &out)
{
	std::smatch m;
	static const std::regex re(
		"Result: ([0-9]+) tests passed, ([0-9]+) tests failed");
	if (!std::regex_search(out, m, re))
		return {-1, -1};
	return {std::stoi(m[1]), std::stoi(m[2])};
}

// A validator run with these arguments: its exit status and output
using Validate = std::function<std::pair<int, std::string>(
	const std::vector<std::string> &args)>;

// With the engine unable to start, the validator (in its default mode and
// with a fresh instance per test) sees every initialisation fail and
// reaches its result: no crash ends it
inline void expect_every_initialisation_fails(const Validate &validate)
{
	for (const std::vector<std::string> &args :
	     {std::vector<std::string>{}, {"-l"}}) {
		const auto [status, out] = validate(args);
		EXPECT_EQ(0, status) << out;
		EXPECT_NE(
			std::string::npos,
			out.find("Failed to initialize component of Corvena!"))
			<< out;
		EXPECT_EQ(std::make_pair(0, 0), result_line(out)) << out;
	}
}

}  // namespace vst3test

#endif
