// The host's few operating-system calls: loading a plug-in file, the
// program's folder, files and folders by UTF-8 path, the user's
// application-data folder, a stop request from outside, and the audio
// thread's priority.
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

// Gives the calling thread the priority a DAW gives its audio thread, so
// that the machine's other work does not make its blocks late: on Linux
// the real-time policy SCHED_FIFO (where the system permits it), on
// Windows the multimedia scheduler's "Pro Audio" task and time-critical
// priority. Says what the thread got, in a few words for the host's
// output ("normal ..." with the reason when the system refused).
std::string raise_audio_priority();
// The real-time priority asked for on Linux: below the kernel's own
// real-time threads (50), as audio servers run their clients
inline constexpr int kAudioFifoPriority = 40;

// Names the calling thread for the system's tools (at most 15 letters);
// wine hands a Windows thread's name on to Linux, where a test driving a
// host under wine finds its audio thread by it
void name_thread(const char *name);
// The name the host's audio thread takes
inline constexpr char kAudioThreadName[] = "corhost-audio";

}  // namespace corhost::sys
