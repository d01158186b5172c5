// Threads of the test process by name (Linux: /proc/self/task/*/comm).
#pragma once
#include <dirent.h>
#include <fstream>
#include <string>
#include <vector>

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

}  // namespace testutil
