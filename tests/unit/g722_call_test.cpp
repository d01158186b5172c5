// A real G.722 call on loopback between the engine (with the plug-in's
// G.722 module, started here on its own thread) and a separate baresip
// program as the peer: payload type 9 is negotiated and a tone goes each
// way.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "modules/g722/g722.h"
#include "peer_audio.h"
#include "peer_baresip.h"
#include "peer_process.h"
#include "testutil.h"
#include "tone.h"

// The engine's static module table (named here so that the linker takes
// it from the plug-in's code before the engine's archive asks for it)
extern "C" const struct mod_export *mod_table[];

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kOurTone = 1000.0;  // what the engine sends
constexpr double kPeerTone = 440.0;  // what the peer's sine source sends
constexpr unsigned kRate = 48000;    // our source and player, stereo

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
	      struct ausrc_prm *prm, const char *device, ausrc_read_h *rh,
	      ausrc_error_h *errh, void *arg)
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
		auframe_init(&af, AUFMT_S16LE, buf.data(), buf.size(), srate,
			     static_cast<uint8_t>(ch));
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
		auframe_init(&af, AUFMT_S16LE, buf.data(), buf.size(), srate,
			     static_cast<uint8_t>(ch));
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
		// SIP and the port after it, a name server where nothing
		// answers, ten RTP ports
		sip_port_ = ports_[0];
		const int rtp = ports_[10];
		config_ = "sip_listen\t127.0.0.1:" + std::to_string(sip_port_) +
			  "\n"
			  "net_interface\t127.0.0.1\n"
			  "dns_server\t127.0.0.1:" +
			  std::to_string(ports_[3]) +
			  "\n"
			  "audio_source\tcortest,tone\n"
			  "audio_player\tcortest,recorder\n"
			  "ausrc_srate\t48000\n"
			  "auplay_srate\t48000\n"
			  "ausrc_channels\t2\n"
			  "auplay_channels\t2\n"
			  "audio_jitter_buffer_type\tfixed\n"
			  "rtp_ports\t" +
			  std::to_string(rtp) + "-" + std::to_string(rtp + 9) +
			  "\n"
			  "module_path\t/nonexistent\n"
			  "module\tg722.so\n"
			  "module\tauresamp.so\n";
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

private:
	enum State { kStarting, kRunning, kFailed };

	static void event_handler(enum bevent_ev ev, struct bevent *, void *arg)
	{
		auto *self = static_cast<Engine *>(arg);
		if (ev == BEVENT_CALL_ESTABLISHED)
			self->established = true;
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
			err = bevent_register(event_handler, this);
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
			bevent_unregister(event_handler);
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

	peers::PortBlock ports_;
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

// ------------------------------------------------------------ the call

TEST(G722Call, ToneBothWaysWithPayloadType9)
{
	testutil::TempDir tmp("g722call");
	const std::string our_dir = tmp / "engine";
	ASSERT_EQ(0, mkdir(our_dir.c_str(), 0700));

	bool in_table = false;
	for (const struct mod_export *const *e = mod_table; *e; ++e)
		in_table |= *e == &exports_g722;
	ASSERT_TRUE(in_table);

	peers::PeerOptions options;
	options.user = "bob";
	options.tone_hz = kPeerTone;
	options.codecs = {peers::Codec::kG722};
	peers::BaresipPeer peer(options);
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
	re_thread_enter();
	int err = ua_connect(engine.ua(), &call, nullptr, peer.uri().c_str(),
			     VIDMODE_OFF);
	re_thread_leave();
	ASSERT_EQ(0, err);

	ASSERT_TRUE(peers::wait_until([&] { return engine.established.load(); },
				      peers::kStartTimeout))
		<< peer.log();
	ASSERT_TRUE(peer.wait_event("CALL_ESTABLISHED")) << peer.log();

	// the tones run until each side has heard more than two seconds of
	// the other: the peer's recording, our player's, and the packets
	std::string rx_pt, rx_name;
	unsigned rx_formats = 0, rx_packets = 0, tx_packets = 0;
	const struct aucodec *tx_codec = nullptr, *rx_codec = nullptr;
	auto read_call = [&] {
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
		rx_formats = 0;
		for (struct le *le = list_head(sdp_media_format_lst(sm, false));
		     le; le = le->next) {
			const auto *f = static_cast<const struct sdp_format *>(
				le->data);
			if (f->sup &&
			    0 != str_casecmp(f->name, "telephone-event"))
				++rx_formats;
		}
		rx_packets = stream_metric_get_rx_n_packets(strm);
		tx_packets = stream_metric_get_tx_n_packets(strm);
		re_thread_leave();
	};
	auto recorded = [] {
		std::lock_guard<std::mutex> l(g_rec_lock);
		return g_recorded.size();
	};
	EXPECT_TRUE(peer.wait_received_audio(2.5)) << peer.log();
	EXPECT_TRUE(peers::wait_until(
		[&] {
			read_call();
			return recorded() >= size_t{kRate} * 5 / 2 &&
			       rx_packets > 50 && tx_packets > 50;
		},
		peers::kStartTimeout));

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
	EXPECT_TRUE(peer.wait_event("CALL_CLOSED")) << peer.log();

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
	const std::string dec = peer.received_path();
	ASSERT_FALSE(dec.empty())
		<< "no recording of the peer's received audio";
	const auto w = peers::read_wav(dec);
	ASSERT_TRUE(w) << dec;
	EXPECT_EQ(16000u, w->rate);
	ASSERT_GE(w->mono.size(), (size_t)w->rate * 2);
	const size_t skip = w->rate / 2;  // leave out the start of the stream
	const size_t n = std::min<size_t>(w->mono.size() - skip, w->rate);
	EXPECT_GT(tone::rms(&w->mono[skip], n), 500.0);
	EXPECT_NEAR(kOurTone,
		    tone::dominant_frequency(&w->mono[skip], n, w->rate, 100,
					     7000, 2),
		    6);
}

}  // namespace
