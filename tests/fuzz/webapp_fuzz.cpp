// Bad input for the web control application: a bounded loop of random and
// mutated inputs (fixed seed, so a run can be repeated) through
//   - the receive decoding and every receive handler of /ws_contacts,
//     /ws_options, /ws_meter and /ws_audio, with the stores loaded;
//   - the loaders of contacts.json and options.json (and the store file
//     loader that accounts.json uses), checking that a file that did not
//     load is kept whole as <name>.broken before anything replaces it.
// Built and run under AddressSanitizer and UndefinedBehaviorSanitizer by
// scripts/test. Usage: webapp_fuzz [INPUTS [SEED]]
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "mem_ref.h"
#include "webapp.h"
#include "webapp_int.h"

namespace {

int g_failures = 0;

#define CHECK(cond, what)                                                   \
  do {                                                                      \
    if (!(cond)) {                                                          \
      ++g_failures;                                                         \
      std::fprintf(stderr, "webapp_fuzz: %s (input %zu)\n", what, g_input); \
    }                                                                       \
  } while (0)

size_t g_input = 0;

const char* const kSeeds[] = {
    "{\"command\":\"addcontact\",\"name\":\"Ann\",\"sip\":\"631\"}",
    "{\"command\":\"deletecontact\",\"sip\":\"631\"}",
    "{\"command\":\"addcontact\",\"name\":\"\\u00e9\\\"\\\\\\/\\b\",\"sip\":\"sip:a@b;x=1\",\"extra\":[1,{\"a\":null}]}",
    "{\"key\":\"mute\",\"value\":\"true\"}",
    "{\"key\":\"verbose\",\"value\":\"true\"}",
    "{\"key\":\"verbose\",\"value\":\"false\"}",
    "{\"key\":\"bypass\",\"value\":\"false\"}",
    "{\"key\":\"monitoring\",\"value\":\"1\"}",
    "{\"key\":\"record-folder\",\"value\":\"/tmp\"}",
    "{\"0\":{\"name\":\"A\",\"sip\":\"1\"},\"1\":{\"name\":\"B\",\"sip\":\"2\"}}",
    "{\"monitoring\":\"x\",\"verbose\":\"\",\"mute\":7}",
    "{\"a\":[[[[[[[[1]]]]]]]],\"b\":-1.5e-300,\"c\":true,\"d\":false}",
    "",
    "[]",
    "\"text\"",
};

const char* const kTokens[] = {"{", "}", "[", "]", ",", ":", "\"", "\\", "\\u", "null", "true", "1e999",
                               "-0", "\"command\"", "\"addcontact\"", "\"deletecontact\"", "\"sip\"",
                               "\"key\"", "\"value\"", "\"verbose\"", "\xff", "\x00", " ", "\n"};

class Mutator {
 public:
  explicit Mutator(uint32_t seed) : rng_(seed) {}

  std::string next() {
    const unsigned kind = pick(10);
    if (kind == 0) return random_bytes(pick(64));
    if (kind == 1) return std::string(1 + pick(40), "{[\""[pick(3)]);
    std::string s = kSeeds[pick(sizeof kSeeds / sizeof *kSeeds)];
    const unsigned rounds = 1 + pick(4);
    for (unsigned r = 0; r < rounds; ++r) mutate(&s);
    return s;
  }

  unsigned pick(unsigned n) { return n ? unsigned(rng_() % n) : 0; }

 private:
  std::mt19937 rng_;

  std::string random_bytes(size_t n) {
    std::string s(n, '\0');
    for (auto& c : s) c = char(rng_());
    return s;
  }

  void mutate(std::string* s) {
    const size_t at = s->empty() ? 0 : pick(unsigned(s->size() + 1));
    switch (pick(7)) {
      case 0:   // flip a byte
        if (!s->empty()) (*s)[at % s->size()] ^= char(1u << pick(8));
        break;
      case 1:   // insert a token
        s->insert(at, kTokens[pick(sizeof kTokens / sizeof *kTokens)]);
        break;
      case 2:   // delete a run
        if (!s->empty()) s->erase(at % s->size(), 1 + pick(8));
        break;
      case 3:   // truncate
        s->resize(at);
        break;
      case 4:   // duplicate a run
        if (!s->empty()) s->insert(at, s->substr(pick(unsigned(s->size())), 1 + pick(16)));
        break;
      case 5:   // splice another seed in
        s->insert(at, kSeeds[pick(sizeof kSeeds / sizeof *kSeeds)]);
        break;
      default:  // trailing text
        s->append(random_bytes(1 + pick(4)));
        break;
    }
  }
};

Ref<struct mbuf> as_mbuf(const std::string& s, size_t pos) {
  Ref<struct mbuf> mb(mbuf_alloc(s.size() + 1));
  mbuf_write_mem(mb.get(), reinterpret_cast<const uint8_t*>(s.data()), s.size());
  mb->pos = pos <= s.size() ? pos : s.size();
  return mb;
}

std::string read_all(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

void write_all(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
}

// One frame through the decoding and every handler of this module
void frames(Mutator& m, size_t n) {
  for (g_input = 0; g_input < n; ++g_input) {
    const std::string in = m.next();
    auto mb = as_mbuf(in, m.pick(4) == 0 ? m.pick(unsigned(in.size() + 1)) : 0);

    Ref<struct odict> od;
    const int err = webapp_ws_decode(od.out(), mb.get());
    const char* p = reinterpret_cast<const char*>(mbuf_buf(mb.get()));
    const bool object = webapp_json_is_object(p, mbuf_get_left(mb.get()));
    CHECK((err == 0) == object, "decoding and the strict check disagree");
    CHECK((err == 0) == bool(od), "a result without success, or none with it");
    if (od) {
      char out[1 << 16];
      (void)re_snprintf(out, sizeof out, "%H", json_encode_odict, od.get());
    }

    webapp_ws_contacts_handler(nullptr, mb.get(), nullptr);
    webapp_ws_options_handler(nullptr, mb.get(), nullptr);
    webapp_ws_meter_handler(nullptr, mb.get(), nullptr);
    webapp_ws_audio_handler(nullptr, mb.get(), nullptr);
    webapp_ws_drop_handler(nullptr, nullptr, nullptr);

    // the stores never hold more than their keys allow
    CHECK(odict_count(webapp_contacts_get(), false) <= kWebappRecordKeys, "contacts beyond 100 keys");
  }
}

// Loaders: whatever the files hold, nothing is lost
void loaders(Mutator& m, size_t n, const std::string& folder) {
  const std::string contacts = folder + "/contacts.json", options = folder + "/options.json";
  for (g_input = 0; g_input < n; ++g_input) {
    const std::string c = m.next(), o = m.next();
    write_all(contacts, c);
    write_all(options, o);
    unlink((contacts + ".broken").c_str());
    unlink((options + ".broken").c_str());

    const bool c_ok = webapp_json_is_object(c.data(), c.size());
    const bool o_ok = webapp_json_is_object(o.data(), o.size());

    (void)webapp_option_init();
    (void)webapp_contact_init();
    CHECK(webapp_contacts_get() != nullptr, "no contacts object");
    CHECK(webapp_options_get() != nullptr, "no options object");

    // and another store through the loader that accounts use
    WebappStoreFile sf;
    Ref<struct odict> od;
    CHECK(webapp_store_load(&sf, "contacts.json", od.out()) == 0, "store load failed");
    CHECK(sf.broken == !c_ok, "a contacts file judged wrongly");

    webapp_contact_close();
    webapp_option_close();

    if (!c_ok) CHECK(read_all(contacts + ".broken") == c, "an unparsable contacts.json was not kept");
    if (!o_ok) CHECK(read_all(options + ".broken") == o, "an unparsable options.json was not kept");
    const std::string now_c = read_all(contacts), now_o = read_all(options);
    CHECK(webapp_json_is_object(now_c.data(), now_c.size()), "contacts.json left unparsable");
    CHECK(webapp_json_is_object(now_o.data(), now_o.size()), "options.json left unparsable");
  }
}

void quiet(uint32_t, const char*) {}

}  // namespace

int main(int argc, char** argv) {
  const size_t inputs = argc > 1 ? size_t(std::strtoull(argv[1], nullptr, 10)) : 20000;
  const uint32_t seed = argc > 2 ? uint32_t(std::strtoul(argv[2], nullptr, 10)) : 20261217u;

  char tmpl[] = "/tmp/webapp-fuzz-XXXXXX";
  if (!mkdtemp(tmpl)) return 2;
  const std::string folder = tmpl;
  static std::string conf_folder = folder;   // the engine keeps the pointer

  if (libre_init()) return 2;
  log_enable_stdout(false);
  static struct log quiet_log = {{}, quiet};
  log_register_handler(&quiet_log);
  conf_path_set(conf_folder.c_str());
  if (baresip_init(conf_config())) return 2;

  Mutator m(seed);
  webapp_ws_init();
  (void)webapp_option_init();
  (void)webapp_contact_init();
  frames(m, inputs);
  webapp_contact_close();
  webapp_option_close();
  webapp_ws_close();

  loaders(m, inputs / 20, folder);

  baresip_close();
  log_unregister_handler(&quiet_log);
  libre_close();

  const std::string rm = "rm -rf '" + folder + "'";
  if (std::system(rm.c_str()) != 0) std::fprintf(stderr, "webapp_fuzz: could not remove %s\n", folder.c_str());

  std::printf("webapp_fuzz: %zu frames and %zu file pairs, seed %u, %d failures\n", inputs, inputs / 20, seed,
              g_failures);
  return g_failures ? 1 : 0;
}
