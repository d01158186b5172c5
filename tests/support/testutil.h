// Small helpers shared by the tests.
#pragma once
#include <string>
#include <vector>

namespace testutil {

// A fresh folder under /tmp, removed with everything in it at scope end.
class TempDir {
public:
	explicit TempDir(const char *tag = "corvena");
	~TempDir();
	TempDir(const TempDir &) = delete;
	TempDir &operator=(const TempDir &) = delete;
	const std::string &path() const { return path_; }
	std::string operator/(const std::string &name) const
	{
		return path_ + "/" + name;
	}

private:
	std::string path_;
};

std::string read_file(const std::string &path);  // whole file, "" if missing
bool write_file(const std::string &path, const std::string &data);
bool exists(const std::string &path);

// True when text is valid UTF-8 (no overlong forms, no surrogates, nothing
// beyond U+10FFFF), as a browser requires of a websocket text frame
bool valid_utf8(const std::string &text);

// How often `what` occurs in `text` (overlapping occurrences count).
int count_of(const std::string &text, const std::string &what);

// Points HOME at a folder for the rest of the process (the configuration
// folder .corvena-plugin is made below it).
void set_home(const std::string &path);

// Makes the configuration folder below home (when missing) with a
// webapp.conf whose provisioning host is a port of this machine where
// nothing listens: an engine started there never asks the service's
// host for an account.
void keep_provisioning_local(const std::string &home);

// Removes a file or a folder with everything in it (nothing when missing).
void remove_all(const std::string &path);

// Makes a folder readable by the user only: 0 or an errno value. Paths
// are UTF-8 on every system (on Windows the folder's name may hold any
// letters).
int make_dir(const std::string &path);

// The names in a folder (no "." or ".."), in no set order
std::vector<std::string> names_in(const std::string &folder);

// True when a folder stands at path (a link to one is followed)
bool is_folder(const std::string &path);

// A file system mounted over a folder for one test, unmounted (lazily)
// at scope end. Needs root: mounted() is false with the reason in error()
// otherwise, and the test then skips.
class TestMount {
public:
	// A tmpfs of `bytes` over folder (the folder's files are hidden)
	static TestMount tmpfs(const std::string &folder, size_t bytes);
	// folder bound onto itself read-only: writes fail with EROFS
	static TestMount read_only(const std::string &folder);
	TestMount(TestMount &&o) noexcept
	    : at_(std::move(o.at_)), error_(std::move(o.error_))
	{
		o.at_.clear();
	}
	TestMount(const TestMount &) = delete;
	~TestMount() { unmount(); }
	bool mounted() const { return !at_.empty(); }
	const std::string &error() const { return error_; }
	void unmount();

private:
	TestMount() = default;
	std::string at_;
	std::string error_;
};

// Writes a file in folder until its file system has no room left (not a
// byte more can be written); false when it never became full
bool fill_up(const std::string &folder);

}  // namespace testutil
