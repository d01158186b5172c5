// A real G.722 call on loopback between the engine (with the plug-in's
// G.722 module, started here on its own thread) and a separate baresip
// program as the peer: payload type 9 is negotiated and a tone goes each
// way.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <glob.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "g722.h"
#include "testutil.h"
#include "tone.h"

// The engine's static module table (named here so that the linker takes
// it from the plug-in's code before the engine's archive asks for it)
extern "C" const struct mod_export *mod_table[];

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr double kOurTone = 1000.0;  // what the engine sends
constexpr double kPeerTone = 440.0;  // what the peer's sine source sends
constexpr unsigned kRate = 48000;    // our source and player, stereo

// ------------------------------------------------------------ ports

bool port_free(int type, int port)
{
	int fd = socket(AF_INET, type, 0);
	if (fd < 0)
		return false;
	sockaddr_in sa{};
	sa.sin_family = AF_INET;
	sa.sin_port = htons((uint16_t)port);
	sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	const bool ok = 0 == bind(fd, (sockaddr *)&sa, sizeof(sa));
	close(fd);
	return ok;
}

// A random base port with `span` free UDP and TCP ports from it on.
int pick_ports(int span)
{
	static std::mt19937 rng(std::random_device{}());
	std::uniform_int_distribution<int> d(20000, 60000);
	for (int tries = 0; tries < 1000; ++tries) {
		const int base = d(rng) & ~1;
		bool ok = true;
		for (int p = base; ok && p < base + span; ++p)
			ok = port_free(SOCK_DGRAM, p) &&
			     port_free(SOCK_STREAM, p);
		if (ok)
			return base;
	}
	return -1;
}

// ------------------------------------------------------------ WAV files

struct Wav {
	unsigned rate = 0;
	unsigned channels = 0;
	std::vector<int16_t> mono;  // first channel
};

uint32_t le32(const std::string &s, size_t at)
{
	return (uint8_t)s[at] | (uint8_t)s[at + 1] << 8 |
	       (uint8_t)s[at + 2] << 16 | (uint32_t)(uint8_t)s[at + 3] << 24;
}

bool read_wav(const std::string &path, Wav *w)
{
	const std::string s = testutil::read_file(path);
	if (s.size() < 12 || s.compare(0, 4, "RIFF") || s.compare(8, 4, "WAVE"))
		return false;
	unsigned bits = 0;
	for (size_t at = 12; at + 8 <= s.size();) {
		const std::string id = s.substr(at, 4);
		size_t size = le32(s, at + 4);
		const size_t body = at + 8;
		if (id == "fmt " && body + 16 <= s.size()) {
			w->channels = (uint8_t)s[body + 2] |
				      (uint8_t)s[body + 3] << 8;
			w->rate = le32(s, body + 4);
			bits = (uint8_t)s[body + 14] | (uint8_t)s[body + 15]
							       << 8;
		} else if (id == "data") {
			// a file whose writer did not finish has no valid size:
			// take the rest
			if (size == 0 || body + size > s.size())
				size = s.size() - body;
			if (bits != 16 || w->channels == 0)
				return false;
			const size_t frames = size / (2 * w->channels);
			w->mono.resize(frames);
			for (size_t i = 0; i < frames; ++i) {
				const size_t o = body + i * 2 * w->channels;
				w->mono[i] = (int16_t)((uint8_t)s[o] |
						       (uint8_t)s[o + 1] << 8);
			}
			return true;
		}
		at = body + size + (size & 1);
	}
	return false;
}

// ------------------------------------------------------------ the peer

// The peer program with its own configuration folder, driven through its
// TCP control interface (netstring-framed JSON).
class Peer {
public:
	explicit Peer(const std::string &dir) : dir_(dir) {}
	~Peer() { stop(); }

	bool start()
	{
		sip_port_ =
			pick_ports(3);  // the program also binds SIP port + 1
		ctrl_port_ = pick_ports(1);
		rtp_port_ = pick_ports(10);
		if (sip_port_ < 0 || ctrl_port_ < 0 || rtp_port_ < 0)
			return false;
		testutil::write_file(
			dir_ + "/config",
			"sip_listen\t127.0.0.1:" + std::to_string(sip_port_) +
				"\n"
				"net_interface\t127.0.0.1\n"
				"audio_source\tausine," +
				std::to_string((int)kPeerTone) +
				"\n"
				"audio_player\talsa,null\n"
				"ausrc_srate\t48000\n"
				"ausrc_channels\t2\n"
				"rtp_ports\t" +
				std::to_string(rtp_port_) + "-" +
				std::to_string(rtp_port_ + 9) +
				"\n"
				"module_path\t/usr/lib/baresip/modules\n"
				"module\tg722.so\n"
				"module\talsa.so\n"
				"module\tausine.so\n"
				"module\tsndfile.so\n"
				"snd_path\t" +
				dir_ +
				"\n"
				"module_app\taccount.so\n"
				"module_app\tctrl_tcp.so\n"
				"ctrl_tcp_listen\t127.0.0.1:" +
				std::to_string(ctrl_port_) + "\n");
		testutil::write_file(
			dir_ + "/accounts",
			"<sip:bob@127.0.0.1:" + std::to_string(sip_port_) +
				">;regint=0;answermode=auto\n");
		testutil::write_file(dir_ + "/contacts", "");

		pid_ = fork();
		if (pid_ < 0)
			return false;
		if (pid_ == 0) {
			prctl(PR_SET_PDEATHSIG,
			      SIGKILL);  // never outlive a crashed test
			const int in = open("/dev/null", O_RDONLY);
			const int out =
				open((dir_ + "/peer.log").c_str(),
				     O_WRONLY | O_CREAT | O_TRUNC, 0644);
			dup2(in, 0);
			dup2(out, 1);
			dup2(out, 2);
			execlp("baresip", "baresip", "-f", dir_.c_str(),
			       (char *)nullptr);
			_exit(127);
		}

		// ready once the control port takes a connection
		const auto end = Clock::now() + 15s;
		while (Clock::now() < end) {
			if (exited())
				return false;
			ctrl_ = socket(AF_INET, SOCK_STREAM, 0);
			sockaddr_in sa{};
			sa.sin_family = AF_INET;
			sa.sin_port = htons((uint16_t)ctrl_port_);
			sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
			if (0 == connect(ctrl_, (sockaddr *)&sa, sizeof(sa)))
				return true;
			close(ctrl_);
			ctrl_ = -1;
			std::this_thread::sleep_for(50ms);
		}
		return false;
	}

	bool command(const std::string &cmd)
	{
		const std::string json =
			"{\"command\":\"" + cmd + "\",\"token\":\"t\"}";
		const std::string frame =
			std::to_string(json.size()) + ":" + json + ",";
		return ctrl_ >= 0 && (ssize_t)frame.size() ==
					     send(ctrl_, frame.data(),
						  frame.size(), MSG_NOSIGNAL);
	}

	// Waits for a control message that contains `text`.
	bool wait_for(const std::string &text, std::chrono::seconds timeout)
	{
		const auto end = Clock::now() + timeout;
		for (;;) {
			for (const auto &m : messages_)
				if (m.find(text) != std::string::npos)
					return true;
			const auto left = std::chrono::duration_cast<
				std::chrono::milliseconds>(end - Clock::now());
			if (left.count() <= 0 || ctrl_ < 0)
				return false;
			pollfd p{ctrl_, POLLIN, 0};
			if (poll(&p, 1, (int)left.count()) <= 0)
				continue;
			char buf[4096];
			const ssize_t n = recv(ctrl_, buf, sizeof(buf), 0);
			if (n <= 0) {
				close(ctrl_);
				ctrl_ = -1;
				return false;
			}
			in_.append(buf, (size_t)n);
			// netstrings: <length>:<payload>,
			for (;;) {
				const size_t colon = in_.find(':');
				if (colon == std::string::npos)
					break;
				const size_t len =
					std::stoul(in_.substr(0, colon));
				if (in_.size() < colon + 1 + len + 1)
					break;
				messages_.push_back(in_.substr(colon + 1, len));
				in_.erase(0, colon + 1 + len + 1);
			}
		}
	}

	// Asks the program to quit, and kills it when it does not.
	void stop()
	{
		if (pid_ <= 0)
			return;
		if (!exited()) {
			command("quit");
			const auto end = Clock::now() + 10s;
			while (!exited() && Clock::now() < end)
				std::this_thread::sleep_for(50ms);
			if (!exited()) {
				kill(pid_, SIGKILL);
				waitpid(pid_, nullptr, 0);
			}
		}
		pid_ = -1;
		if (ctrl_ >= 0)
			close(ctrl_);
		ctrl_ = -1;
	}

	std::string dump(const char *dir_name) const
	{
		glob_t g{};
		std::string found;
		const std::string pattern =
			dir_ + "/dump-*-" + dir_name + ".wav";
		if (0 == glob(pattern.c_str(), 0, nullptr, &g) &&
		    g.gl_pathc > 0)
			found = g.gl_pathv[0];
		globfree(&g);
		return found;
	}

	std::string log() const
	{
		return testutil::read_file(dir_ + "/peer.log");
	}
	int sip_port() const { return sip_port_; }

private:
	bool exited()
	{
		if (pid_ <= 0)
			return true;
		if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
			pid_ = -1;
			return true;
		}
		return false;
	}

	std::string dir_;
	pid_t pid_ = -1;
	int sip_port_ = -1, ctrl_port_ = -1, rtp_port_ = -1;
	int ctrl_ = -1;
	std::string in_;
	std::vector<std::string> messages_;
};

// ------------------------------------------- test audio source and player

// Runs `tick` every ptime milliseconds on its own thread until stopped.
struct Pacer {
	std::thread thr;
	std::atomic<bool> run{false};
	template <class F> void start(uint32_t ptime, F tick)
	{
		run = true;
		thr = std::thread([this, ptime, tick]() {
			auto next = Clock::now();
			while (run.load()) {
				tick();
				next += std::chrono::milliseconds(ptime);
				std::this_thread::sleep_until(next);
			}
		});
	}
	void stop()
	{
		run = false;
		if (thr.joinable())
			thr.join();
	}
};

std::mutex g_rec_lock;
std::vector<int16_t> g_recorded;  // first channel of what the engine played

}  // namespace

// The engine's opaque source and player states, as this test defines them
struct ausrc_st {
	Pacer pacer;
	size_t frame_pos = 0;
};

struct auplay_st {
	Pacer pacer;
};

namespace {

void src_destructor(void *arg)
{
	auto *st = static_cast<ausrc_st *>(arg);
	st->pacer.stop();
	st->~ausrc_st();
}

int src_alloc(struct ausrc_st **stp, const struct ausrc *as,
	      struct media_ctx **ctx, struct ausrc_prm *prm, const char *device,
	      ausrc_read_h *rh, ausrc_error_h *errh, void *arg)
{
	if (!stp || !prm || !rh || prm->fmt != AUFMT_S16LE)
		return EINVAL;
	void *mem = mem_zalloc(sizeof(ausrc_st), src_destructor);
	if (!mem)
		return ENOMEM;
	auto *st = new (mem) ausrc_st();
	const uint32_t srate = prm->srate, ch = prm->ch,
		       ptime = prm->ptime ? prm->ptime : 20;
	st->pacer.start(ptime, [st, srate, ch, ptime, rh, arg]() {
		const size_t frames = srate * ptime / 1000;
		const auto mono = tone::sine(kOurTone, srate, frames, 8000.0,
					     st->frame_pos);
		st->frame_pos += frames;
		std::vector<int16_t> buf(frames * ch);
		for (size_t i = 0; i < frames; ++i)
			for (uint32_t c = 0; c < ch; ++c)
				buf[i * ch + c] = mono[i];
		struct auframe af;
		auframe_init(&af, AUFMT_S16LE, buf.data(), buf.size());
		rh(&af, arg);
	});
	*stp = st;
	return 0;
}

void play_destructor(void *arg)
{
	auto *st = static_cast<auplay_st *>(arg);
	st->pacer.stop();
	st->~auplay_st();
}

int play_alloc(struct auplay_st **stp, const struct auplay *ap,
	       struct auplay_prm *prm, const char *device, auplay_write_h *wh,
	       void *arg)
{
	if (!stp || !prm || !wh || prm->fmt != AUFMT_S16LE)
		return EINVAL;
	void *mem = mem_zalloc(sizeof(auplay_st), play_destructor);
	if (!mem)
		return ENOMEM;
	auto *st = new (mem) auplay_st();
	const uint32_t srate = prm->srate, ch = prm->ch,
		       ptime = prm->ptime ? prm->ptime : 20;
	st->pacer.start(ptime, [srate, ch, ptime, wh, arg]() {
		std::vector<int16_t> buf(srate * ptime / 1000 * ch);
		struct auframe af;
		auframe_init(&af, AUFMT_S16LE, buf.data(), buf.size());
		wh(&af, arg);
		std::lock_guard<std::mutex> l(g_rec_lock);
		for (size_t i = 0; i < buf.size(); i += ch)
			g_recorded.push_back(buf[i]);
	});
	*stp = st;
	return 0;
}

// ------------------------------------------------------------ the engine

// conf_path_set keeps the pointer it is given
char g_conf_path[512];

// The call engine on its own thread with a private configuration: the
// plug-in's G.722 module as the only codec, the test source and player.
class Engine {
public:
	~Engine() { stop(); }

	int start(const std::string &folder)
	{
		snprintf(g_conf_path, sizeof(g_conf_path), "%s",
			 folder.c_str());
		sip_port_ = pick_ports(2);
		const int rtp = pick_ports(10);
		if (sip_port_ < 0 || rtp < 0)
			return EADDRINUSE;
		config_ = "sip_listen\t127.0.0.1:" + std::to_string(sip_port_) +
			  "\n"
			  "net_interface\t127.0.0.1\n"
			  "audio_source\tcortest,tone\n"
			  "audio_player\tcortest,recorder\n"
			  "ausrc_srate\t48000\n"
			  "auplay_srate\t48000\n"
			  "ausrc_channels\t2\n"
			  "auplay_channels\t2\n"
			  "audio_txmode\tthread\n"
			  "jitter_buffer_type\tfixed\n"
			  "rtp_ports\t" +
			  std::to_string(rtp) + "-" + std::to_string(rtp + 9) +
			  "\n"
			  "module_path\t/nonexistent\n"
			  "module\tg722.so\n";
		thr_ = std::thread([this]() { run(); });
		std::unique_lock<std::mutex> l(lock_);
		cond_.wait(l, [this]() { return state_ != kStarting; });
		if (state_ == kFailed) {
			l.unlock();
			thr_.join();
			return start_err_;
		}
		return 0;
	}

	void stop()
	{
		if (!thr_.joinable())
			return;
		re_thread_enter();
		mqueue_push(mq_, 0, nullptr);
		re_thread_leave();
		thr_.join();
	}

	struct ua *ua() const { return ua_; }
	std::atomic<bool> established{false};
	std::atomic<bool> closed{false};

private:
	enum State { kStarting, kRunning, kFailed };

	static void event_handler(struct ua *, enum ua_event ev, struct call *,
				  const char *, void *arg)
	{
		auto *self = static_cast<Engine *>(arg);
		if (ev == UA_EVENT_CALL_ESTABLISHED)
			self->established = true;
		if (ev == UA_EVENT_CALL_CLOSED)
			self->closed = true;
	}

	static void mq_handler(int, void *, void *) { re_cancel(); }

	void run()
	{
		int err = libre_init();
		struct ausrc *src = nullptr;
		struct auplay *play = nullptr;
		bool bs = false, uainit = false, evreg = false;
		const std::string aor =
			"<sip:alice@127.0.0.1:" + std::to_string(sip_port_) +
			">;regint=0;audio_codecs=G722/16000/1";
		if (!err) {
			conf_path_set(g_conf_path);
			conf_config()->net.nsc = 0;
			err = conf_configure_buf(
				(const uint8_t *)config_.data(),
				config_.size());
		}
		if (!err)
			err = config_parse_conf(conf_config(), conf_cur());
		if (!err)
			err = baresip_init(conf_config());
		bs = !err;
		if (!err)
			err = ausrc_register(&src, baresip_ausrcl(), "cortest",
					     src_alloc);
		if (!err)
			err = auplay_register(&play, baresip_auplayl(),
					      "cortest", play_alloc);
		if (!err) {
			err = ua_init("corvena-test", true, false, false);
			uainit = !err;
		}
		if (!err)
			err = conf_modules();
		if (!err) {
			err = uag_event_register(event_handler, this);
			evreg = !err;
		}
		if (!err)
			err = ua_alloc(&ua_, aor.c_str());
		if (!err)
			err = mqueue_alloc(&mq_, mq_handler, this);

		{
			std::lock_guard<std::mutex> l(lock_);
			state_ = err ? kFailed : kRunning;
			start_err_ = err;
		}
		cond_.notify_all();

		if (!err)
			re_main(nullptr);

		mq_ = (struct mqueue *)mem_deref(mq_);
		if (evreg)
			uag_event_unregister(event_handler);
		if (uainit)
			ua_close();
		ua_ = nullptr;
		module_app_unload();
		conf_close();
		mem_deref(src);
		mem_deref(play);
		if (bs)
			baresip_close();
		mod_close();
		libre_close();
	}

	std::string config_;
	int sip_port_ = -1;
	std::thread thr_;
	std::mutex lock_;
	std::condition_variable cond_;
	State state_ = kStarting;
	int start_err_ = 0;
	struct mqueue *mq_ = nullptr;
	struct ua *ua_ = nullptr;
};

bool wait_until(const std::atomic<bool> &flag, std::chrono::seconds timeout)
{
	const auto end = Clock::now() + timeout;
	while (!flag.load() && Clock::now() < end)
		std::this_thread::sleep_for(20ms);
	return flag.load();
}

// ------------------------------------------------------------ the call

TEST(G722Call, ToneBothWaysWithPayloadType9)
{
	testutil::TempDir tmp("g722call");
	const std::string peer_dir = tmp / "peer";
	const std::string our_dir = tmp / "engine";
	ASSERT_EQ(0, mkdir(peer_dir.c_str(), 0700));
	ASSERT_EQ(0, mkdir(our_dir.c_str(), 0700));

	bool in_table = false;
	for (const struct mod_export *const *e = mod_table; *e; ++e)
		in_table |= *e == &exports_g722;
	ASSERT_TRUE(in_table);

	Peer peer(peer_dir);
	ASSERT_TRUE(peer.start()) << "peer did not start:\n" << peer.log();

	Engine engine;
	ASSERT_EQ(0, engine.start(our_dir));

	// the engine loaded the plug-in's module from the static table
	re_thread_enter();
	struct mod *m = mod_find("g722" MOD_EXT);
	const struct mod_export *me = m ? mod_export(m) : nullptr;
	const struct aucodec *registered =
		aucodec_find(baresip_aucodecl(), "G722", 16000, 1);
	const unsigned ncodecs = list_count(baresip_aucodecl());
	re_thread_leave();
	EXPECT_EQ(&exports_g722, me);
	EXPECT_EQ(&g722_aucodec, registered);
	EXPECT_EQ(1u, ncodecs);

	struct call *call = nullptr;
	const std::string uri =
		"sip:bob@127.0.0.1:" + std::to_string(peer.sip_port());
	re_thread_enter();
	int err = ua_connect(engine.ua(), &call, nullptr, uri.c_str(),
			     VIDMODE_OFF);
	re_thread_leave();
	ASSERT_EQ(0, err);

	ASSERT_TRUE(wait_until(engine.established, 15s)) << peer.log();
	ASSERT_TRUE(peer.wait_for("CALL_ESTABLISHED", 10s)) << peer.log();

	// let the tones run, then look at what was negotiated
	const auto talk_end = Clock::now() + 3s;
	std::this_thread::sleep_until(talk_end);

	std::string rx_pt, rx_name, tx_pt;
	unsigned rx_formats = 0, rx_packets = 0, tx_packets = 0;
	const struct aucodec *tx_codec = nullptr, *rx_codec = nullptr;
	re_thread_enter();
	struct audio *au = call_audio(call);
	tx_codec = audio_codec(au, true);
	rx_codec = audio_codec(au, false);
	struct stream *strm = audio_strm(au);
	const struct sdp_media *sm = stream_sdpmedia(strm);
	const struct sdp_format *rf = sdp_media_rformat(sm, nullptr);
	if (rf) {
		rx_pt = rf->id ? rf->id : "";
		rx_name = rf->name ? rf->name : "";
	}
	for (struct le *le = list_head(sdp_media_format_lst(sm, false)); le;
	     le = le->next) {
		const auto *f =
			static_cast<const struct sdp_format *>(le->data);
		if (f->sup && 0 != str_casecmp(f->name, "telephone-event"))
			++rx_formats;
	}
	rx_packets = stream_metric_get_rx_n_packets(strm);
	tx_packets = stream_metric_get_tx_n_packets(strm);
	re_thread_leave();

	EXPECT_EQ(&g722_aucodec, tx_codec);
	EXPECT_EQ(&g722_aucodec, rx_codec);
	EXPECT_EQ("9", rx_pt);  // the peer's answer
	EXPECT_EQ("G722", rx_name);
	EXPECT_EQ(1u, rx_formats);   // no other audio codec
	EXPECT_GT(rx_packets, 50u);  // 20 ms packets for several seconds
	EXPECT_GT(tx_packets, 50u);

	// what our player got: the last second of the peer's tone
	std::vector<int16_t> heard;
	{
		std::lock_guard<std::mutex> l(g_rec_lock);
		heard = g_recorded;
	}

	re_thread_enter();
	ua_hangup(engine.ua(), call, 0, nullptr);
	re_thread_leave();
	call = nullptr;
	EXPECT_TRUE(peer.wait_for("CALL_CLOSED", 10s)) << peer.log();

	// the peer writes its recordings out when it quits
	peer.stop();
	engine.stop();

	ASSERT_GE(heard.size(), (size_t)kRate * 2);
	const int16_t *tail = heard.data() + heard.size() - kRate;
	EXPECT_GT(tone::rms(tail, kRate), 500.0);
	EXPECT_NEAR(kPeerTone,
		    tone::dominant_frequency(tail, kRate, kRate, 100, 7000, 2),
		    6);

	// the peer decoded G.722 (16 kHz) and heard our tone
	const std::string dec = peer.dump("dec");
	ASSERT_FALSE(dec.empty())
		<< "no recording of the peer's received audio";
	Wav w;
	ASSERT_TRUE(read_wav(dec, &w)) << dec;
	EXPECT_EQ(16000u, w.rate);
	ASSERT_GE(w.mono.size(), (size_t)w.rate * 2);
	const size_t skip = w.rate / 2;  // leave out the start of the stream
	const size_t n = std::min<size_t>(w.mono.size() - skip, w.rate);
	EXPECT_GT(tone::rms(&w.mono[skip], n), 500.0);
	EXPECT_NEAR(kOurTone,
		    tone::dominant_frequency(&w.mono[skip], n, w.rate, 100,
					     7000, 2),
		    6);
}

}  // namespace
