// Threads of the test process by name (Linux: /proc/self/task/*/comm).
#pragma once
#include <dirent.h>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "peer_process.h"

namespace testutil {

// Ids of this process's threads whose name is exactly `name`.
inline std::vector<long> threads_named(const std::string &name)
{
	std::vector<long> ids;
	DIR *d = opendir("/proc/self/task");
	if (!d)
		return ids;
	while (struct dirent *e = readdir(d)) {
		if (e->d_name[0] == '.')
			continue;
		std::ifstream f(std::string("/proc/self/task/") + e->d_name +
				"/comm");
		std::string comm;
		if (std::getline(f, comm) && comm == name)
			ids.push_back(std::stol(e->d_name));
	}
	closedir(d);
	return ids;
}

inline size_t count_threads_named(const std::string &name)
{
	return threads_named(name).size();
}

// The number of this process's threads named `name` once it is
// `expected`; if it never gets there, what it is after a guard of 30 s.
//
// A thread that has been joined can still be listed for a moment: the
// kernel wakes the joining thread as the exiting one lets go of its
// memory, and takes its task out of /proc only after that. A count taken
// right after a join may therefore still see it. Waiting for the count
// makes the check independent of how soon the kernel gets there; the
// guard only bounds a hang, a thread that really stays fails the check.
inline size_t settled_threads_named(const std::string &name, size_t expected)
{
	size_t n = 0;
	peers::wait_until(
		[&] {
			n = count_threads_named(name);
			return n == expected;
		},
		std::chrono::seconds(30));
	return n;
}

}  // namespace testutil
