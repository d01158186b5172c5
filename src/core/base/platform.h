/**
 * @file platform.h  The platform layer: every operating-system detail
 * that differs between Windows and Linux lives behind these calls. The
 * Linux form is platform.cpp, platform_file.cpp and platform_net.cpp, the
 * Windows form platform_win.cpp, platform_file_win.cpp and
 * platform_net_win.cpp (platform_read.cpp, built on their calls, is the
 * same on both); the comments below describe the Linux form where the two
 * differ, the Windows sources say how they do the same.
 */
#ifndef CORVENA_PLATFORM_H
#define CORVENA_PLATFORM_H

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#ifdef _WIN32
/** Folder separator in the system's paths */
#define CORPLAT_SEP "\\"

/** Processor and operating system in the software string */
#define CORPLAT_ARCH_OS "x86_64/Windows"

/** Bytes a line end takes in a log file (a text stream: CR LF) */
inline constexpr size_t kCorplatLogLineEnd = 2;

/** A socket of the system (the engine's re_sock_t) */
using corplat_socket = unsigned long long;
#else
/** Folder separator in the system's paths */
#define CORPLAT_SEP     "/"

/** Processor and operating system in the software string */
#define CORPLAT_ARCH_OS "x86_64/Linux"

/** Bytes a line end takes in a log file */
inline constexpr size_t kCorplatLogLineEnd = 1;

/** A socket of the system (the engine's re_sock_t) */
using corplat_socket = int;
#endif

/** The user's application-data folder (home folder on Linux, the
 * roaming application-data folder on Windows), as UTF-8 */
int corplat_gethome(char *buf, size_t sz) noexcept;

/* ------------------------------------------------------ log files
 * The current log file stays open for a whole engine run: others may
 * read it, but no other engine (another host, or a second copy of the
 * plug-in in the same host) may write into it or move it. On Linux a
 * write lock of the open file description (fcntl F_OFD_SETLK) marks it
 * as held; such a lock belongs to the open, not to the process, so two
 * opens in one process exclude each other as well. A log file that is
 * there is never emptied: a run writes a new file, or appends. */

struct tm;

/**
 * Open a log file for writing and hold it for as long as the stream
 * stays open (fclose releases it). Without append the file is created
 * new, readable by the user only (0600): EEXIST when anything stands at
 * path. With append the regular file at path is written on at its end
 * (made private if it was not); *size (may be NULL) gets the bytes it
 * held. A link at path is never followed.
 *
 * @return 0, EBUSY when another engine (or a reader that refuses
 *         writers) holds the file, which is then left untouched, or
 *         another errno value
 */
int corplat_log_open(FILE **fp, const char *path, bool append,
		     unsigned long long *size) noexcept;

/** True when another engine holds the log file at path (Windows: any
 * open that refuses writers) */
bool corplat_log_held(const char *path) noexcept;

/** What stands at a log file's name when a run starts */
enum class CorplatLogState {
	absent, /* nothing */
	free,   /* a file that can be moved to another number */
	stuck,  /* a file that cannot move while a reader keeps it open
		 * (Windows: a reader that shares reading and writing but
		 * not deleting, as a follower of the file does); it can
		 * still be appended to */
	held,   /* held as corplat_log_held says */
};

CorplatLogState corplat_log_state(const char *path) noexcept;

/** The current local date and time; 0 or an errno value */
int corplat_localtime(struct tm *tm) noexcept;

/** Name of the running operating system ("Linux"); 0 or errno */
int corplat_os_name(char *buf, size_t sz) noexcept;

/** Clear n bytes at p (a password copy) so that the compiler cannot drop
 * the clearing as a store nobody reads */
void corplat_wipe(void *p, size_t n) noexcept;

/** The calling thread's identity, never 0; no system call, so that the
 * audio thread may ask */
uintptr_t corplat_thread_id() noexcept;

/**
 * Name the calling thread (on Windows; the engine names its threads on
 * Linux) and raise it above the system's normal threads, where the
 * system permits, still below a DAW's audio threads: for the engine
 * thread, which decodes the calls' audio on a timer into the buffer the
 * DAW's audio thread reads, a few tens of milliseconds ahead; on a busy
 * machine a thread of normal priority waits longer than that for a
 * processor, and the track plays silence. Windows: above-normal priority
 * (its priorities are strict: such a thread runs before every thread of
 * normal priority); Linux: nice -10.
 *
 * @return 0, or an errno value (EPERM when the system refused)
 */
int corplat_media_thread(const char *name) noexcept;

/* ------------------------------------------------------ stored files
 * Every file the plug-in writes is replaced all or nothing: the bytes go
 * to a new file in the same folder, created readable by the user only
 * and never through a link, flushed to disk and renamed over the old
 * name. A crash or a full disk leaves the old file or the new one, never
 * a mix or an empty file, and a link standing at the name is replaced,
 * not followed. */

/** Replace the file at path with len bytes of data (mode 0600); 0 or
 * an errno value, and the old file is then left as it was */
int corplat_write_file(const char *path, const void *data, size_t len) noexcept;

/** Replace the file at path with the text, its line ends as the
 * system's text files end them (Windows: each "\n" as CR LF, as a text
 * stream of the C runtime writes it); otherwise as corplat_write_file */
int corplat_write_text(const char *path, const char *text) noexcept;

/** Rename from to to unless something already stands at to: 0, EEXIST
 * (nothing moved), or another errno value */
int corplat_rename_noreplace(const char *from, const char *to) noexcept;

/** Rename from to to, replacing a file that stands at to: 0 or an errno
 * value (ENOENT when from does not exist), nothing moved on an error */
int corplat_rename(const char *from, const char *to) noexcept;

/** Remove the file at path: 0 or an errno value (ENOENT when there is
 * none) */
int corplat_remove(const char *path) noexcept;

/**
 * Remove the new files of replacements that never finished in folder: a
 * host killed between writing a file and renaming it leaves one behind.
 * A writer holds a lock on its new file until the rename is done, so a
 * file still being written by another engine is left alone.
 *
 * @return the number of files removed
 */
unsigned corplat_remove_stale_writes(const char *folder) noexcept;

/* ------------------------------------------------------ store locks
 * Engines on one configuration folder (two plug-in files in one host, or
 * two hosts) take turns at its stores: a save holds an exclusive lock on a
 * lock file in the folder while it reads the file, merges and writes it.
 * On Linux a flock of an own open of the lock file: it belongs to that
 * open, not to the process, so two engines in one process exclude each
 * other as well (Windows: LockFileEx on an own handle). Nothing is ever
 * written into the lock file. */

/** A held lock: the open file (a descriptor here, a HANDLE on Windows) */
struct CorplatLock {
	long long handle = -1; /* -1: none held */
};

/**
 * Take the exclusive lock of the lock file at path (created, mode 0600,
 * never through a link), waiting at most wait_ms for another holder.
 *
 * @return 0 with the lock in *lock; EBUSY when it stayed held (or the
 *         name was given another file meanwhile); another errno value
 *         when the file cannot be opened or is no regular file (nothing
 *         then held)
 */
int corplat_lock_take(const char *path, unsigned wait_ms,
		      CorplatLock *lock) noexcept;

/** Give a lock back (nothing when none is held) */
void corplat_lock_give(CorplatLock *lock) noexcept;

/* ------------------------------------------------------ reading files
 * The plug-in reads only regular files: a FIFO, a device or a link to
 * one at a stored name must neither hold the engine thread nor fill its
 * memory. The open never blocks (O_NONBLOCK), the type is checked on the
 * open descriptor (fstat), and what is read is bounded. */

/** What corplat_open_regular returns for a name that is no regular file
 * (a FIFO, a device, a folder, a socket) */
inline constexpr int kCorplatNotRegular = ENODEV;

/** What corplat_read_file returns for a file another program holds for
 * itself: on Windows opened without sharing, on Linux locked for writing
 * (a record lock of another open, fcntl) */
inline constexpr int kCorplatHeld = EBUSY;

/** kCorplatHeld when another open holds a write lock on the open file
 * fd, else 0 (Windows: 0, its open already fails on such a file) */
int corplat_held(int fd) noexcept;

/**
 * Open path read-only when it names a regular file, without blocking.
 * With follow_links false a symbolic link at path is refused (ELOOP).
 *
 * @return 0 with the descriptor in *fd (close it) and the file's size in
 *         *size; ENOENT, ELOOP, kCorplatNotRegular or another errno value
 *         (no descriptor is then open)
 */
int corplat_open_regular(const char *path, bool follow_links, int *fd,
			 unsigned long long *size) noexcept;

/** Read at most len bytes from the descriptor fd into buf (an
 * interrupted read is tried again): 0 with the count in *got, which is 0
 * at the end of the file, or the read's errno value */
int corplat_read(int fd, void *buf, size_t len, size_t *got) noexcept;

/** Close a descriptor that corplat_open_regular gave */
void corplat_close(int fd) noexcept;

struct mbuf;

/**
 * Append the whole regular file at path (links followed) to mb, reading
 * at most max bytes.
 *
 * @return 0; the errno value of corplat_open_regular or of a read;
 *         kCorplatHeld when another program holds it; EFBIG when the
 *         file holds more than max bytes; ENOMEM when mb cannot grow.
 *         mb keeps what it held before on any error.
 */
int corplat_read_file(struct mbuf *mb, const char *path, size_t max) noexcept;

/* ------------------------------------------------------ the browser
 * The page is opened with the desktop's own opener, xdg-open, given the
 * address as its only argument: started directly (no shell, and no fork
 * of the host's process), with no descriptor of the host but standard
 * input, output and error (all three on /dev/null). The child is reaped
 * without waiting for it. */

/** Start the opener for url; its process id goes to *pid. 0, or the
 * errno value of the start (ENOENT when there is no xdg-open) */
int corplat_open_url(const char *url, int *pid) noexcept;

/** Reap the opener if it has ended, without waiting: 0 when it has
 * ended (or is no child of this process any more), EAGAIN while it
 * runs */
int corplat_reap(int pid) noexcept;

/* ------------------------------------------------------ the listener
 * The web control listener's socket, made here and handed to the engine's
 * HTTP server: for exclusive use of its address and port, with the
 * system's largest backlog (the page opens a dozen connections at once,
 * its files and five websockets, and a full queue makes the browser wait
 * a second for each retry), non-blocking. */

/** True when the len bytes at p are a numeric address in the system's
 * text form: IPv4 dotted decimal, or with ipv6 an IPv6 address (no zone,
 * no brackets). */
bool corplat_ip_literal(const char *p, size_t len, bool ipv6) noexcept;

/** A listening socket bound to the address sa (a struct sockaddr of salen
 * bytes) in *fdp; 0 or the system's error (nothing is left open) */
int corplat_listen_socket(const void *sa, size_t salen,
			  corplat_socket *fdp) noexcept;

/** Shut down both directions of the connected socket sock (the engine's
 * tcp_conn_fd), so that its owner sees it end at once, or with send_only
 * the sending direction only: the peer reads what was sent, then its
 * end. 0 or the system's error. The caller holds the connection, so the
 * socket is still open. (Windows shuts the sending direction only in both
 * cases: there the owner sees the connection end when the peer answers
 * the end by closing, platform_net_win.cpp.) */
int corplat_socket_shutdown(corplat_socket sock, bool send_only) noexcept;

/** Bound what the system holds for sending on the connected socket sock
 * to about bytes (the system may round it), so that what it takes from
 * the engine follows what the peer reads. 0 or the system's error. */
int corplat_socket_sndbuf(corplat_socket sock, size_t bytes) noexcept;

#endif
