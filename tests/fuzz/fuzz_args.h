// The command line every fuzz loop takes: [INPUTS [SEED]], with the
// loop's own defaults, so that a run can be repeated or made longer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace fuzz {

struct Args {
	size_t inputs;
	uint32_t seed;
};

inline Args args(int argc, char **argv, size_t inputs, uint32_t seed)
{
	return {argc > 1 ? size_t(std::strtoull(argv[1], nullptr, 10)) : inputs,
		argc > 2 ? uint32_t(std::strtoul(argv[2], nullptr, 10)) : seed};
}

}  // namespace fuzz
