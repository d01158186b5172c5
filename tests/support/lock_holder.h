// Another process holding an exclusive lock of a file (flock, as an
// engine's save takes store.lock) until the test lets it go: for the
// tests of saves that find the lock taken.
//
//   testutil::LockHolder holder(folder + "/store.lock");
//   ASSERT_TRUE(holder.held());
//   ...                              // the lock stays taken
//   holder.release();                // the holder ends
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace testutil {

class LockHolder {
public:
	explicit LockHolder(const std::string &path)
	{
		int ready[2], go[2];
		if (pipe(ready) || pipe(go))
			return;
		pid_ = fork();
		if (pid_ == 0) {
			close(ready[0]);
			close(go[1]);
			const int fd =
				open(path.c_str(), O_RDWR | O_CREAT, 0600);
			char c = 0;
			if (fd < 0 || flock(fd, LOCK_EX) != 0)
				_exit(1);
			(void)!write(ready[1], "x", 1);
			(void)!read(go[0], &c, 1);
			_exit(0);
		}
		close(ready[1]);
		close(go[0]);
		go_ = go[1];
		char c = 0;
		held_ = read(ready[0], &c, 1) == 1;
		close(ready[0]);
	}
	~LockHolder() { release(); }
	bool held() const { return held_; }
	void release()
	{
		if (go_ >= 0)
			close(go_);
		go_ = -1;
		if (pid_ > 0) {
			int st = 0;
			(void)waitpid(pid_, &st, 0);
		}
		pid_ = -1;
	}

private:
	pid_t pid_ = -1;
	int go_ = -1;
	bool held_ = false;
};

}  // namespace testutil
