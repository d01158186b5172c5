// The host's few operating-system calls: loading a plug-in file, the
// program's folder, files and folders by UTF-8 path, the user's
// application-data folder, and a stop request from outside.
#pragma once

#include <cstdio>
#include <string>

namespace corhost::sys {

// Loads the shared library at path (UTF-8); nullptr with *err on failure
void *load_library(const std::string &path, std::string *err);
void *symbol(void *lib, const char *name);
void unload_library(void *lib);

std::string exe_dir();
bool file_exists(const std::string &path);
std::string real_path(const std::string &path);
// 0, or an errno value (EEXIST when a folder is already there)
int make_dir(const std::string &path);
// The folder the plug-in keeps its configuration folder in (HOME on
// Linux, the roaming application-data folder on Windows), UTF-8
std::string app_data_dir();
// Opens the file at path (UTF-8) for reading
FILE *open_file(const std::string &path);
// Folder separator
extern const char kSep[];

// Calls on_stop once on Ctrl-C, SIGTERM or a console close
void on_stop_request(void (*on_stop)());

}  // namespace corhost::sys
