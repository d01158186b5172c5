// The CA loader: scanning list texts into TLS contexts, the built-in list,
// and HTTPS clients that trust exactly the roots of their list.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/config/corcacert.h"
#include "testutil.h"

namespace {

// PEM markers of a certificate block; the tests count blocks by counting how often each marker
// occurs in a text.
const char kBegin[] = "-----BEGIN CERTIFICATE-----";
const char kEnd[] = "-----END CERTIFICATE-----";

// The exact line the loader is expected to print when n blocks could not be added, e.g. n = 2
// gives "corcacert: 2 CA certificates could not be added\n"; the tests search the captured stderr
// for it.
std::string warning_text(unsigned n)
{
	return "corcacert: " + std::to_string(n) +
	       " CA certificates could not be added\n";
}

using testutil::count_of;

// Everything written to the stderr file descriptor while fn runs.
template <typename Fn> std::string capture_stderr(Fn fn)
{
	testutil::TempDir dir("corcacert-err");
	const std::string path = dir / "stderr";
	// Flush first so stdio output buffered before the switch still goes to the old stderr and not
	// into the file.
	fflush(stderr);
	int saved = dup(2);
	int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
	// If either descriptor could not be made, fn still runs so its effects on the test happen, but
	// the test fails and the capture is empty.
	if (saved < 0 || fd < 0) {
		ADD_FAILURE() << "cannot redirect stderr";
		fn();
		return {};
	}
	// From here on, descriptor 2 writes into the file; the extra descriptor is closed because 2
	// now refers to the same file.
	dup2(fd, 2);
	close(fd);
	fn();
	// Flush again before restoring, or output still in stdio's buffer would reach the real stderr
	// instead of the file.
	fflush(stderr);
	dup2(saved, 2);
	close(saved);
	return testutil::read_file(path);
}

// Number of certificates in a TLS context's trust store. The engine's
// TLS record holds its OpenSSL context as its first member and has no
// accessor for it.
int store_count(struct tls *tls)
{
	// A null tls or a null context gives -1, so a failed allocation is told apart from an empty
	// store (0).
	SSL_CTX *ctx = tls ? *reinterpret_cast<SSL_CTX **>(tls) : nullptr;
	if (!ctx)
		return -1;
	X509_STORE *store = SSL_CTX_get_cert_store(ctx);
	// The store can hold more than certificates, so only X509_LU_X509 objects are counted.
	STACK_OF(X509_OBJECT) *objs = X509_STORE_get0_objects(store);
	int n = 0;
	for (int i = 0; i < sk_X509_OBJECT_num(objs); ++i)
		if (X509_OBJECT_get_type(sk_X509_OBJECT_value(objs, i)) ==
		    X509_LU_X509)
			++n;
	return n;
}

struct TlsDeleter {
	// Drops the unique_ptr's reference through the library's reference counting rather than
	// freeing directly.
	void operator()(struct tls *t) const { mem_deref(t); }
};
using TlsPtr = std::unique_ptr<struct tls, TlsDeleter>;

TlsPtr client_tls()
{
	struct tls *tls = nullptr;
	// A context with no certificate or key, as a client uses. EXPECT rather than ASSERT lets a
	// failure return a null pointer, which store_count then reports as -1.
	EXPECT_EQ(0, tls_alloc(&tls, TLS_METHOD_TLS, nullptr, nullptr));
	return TlsPtr(tls);
}

// ------------------------------------------------------------ test PKI

struct KeyDeleter {
	void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
struct CertDeleter {
	void operator()(X509 *c) const { X509_free(c); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using CertPtr = std::unique_ptr<X509, CertDeleter>;

// Owns a key and the certificate made for it; an issuer's key signs the certificates it issues.
struct Issued {
	KeyPtr key;
	CertPtr cert;
};

void add_ext(X509 *cert, X509 *issuer, int nid, const char *value)
{
	X509V3_CTX ctx;
	// No configuration database, so extension values must be complete in themselves.
	X509V3_set_ctx_nodb(&ctx);
	// Setting both issuer and subject lets "hash" and "keyid" compute the identifiers that link a
	// leaf to its root.
	X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
	X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
	// An ASSERT here only returns from add_ext; the certificate is still signed, without this
	// extension.
	ASSERT_NE(nullptr, ext);
	X509_add_ext(cert, ext, -1);
	X509_EXTENSION_free(ext);
}

// A CA (issuer null: self-signed) or a TLS server certificate for san.
Issued issue(const std::string &cn, const Issued *issuer, const char *san)
{
	// One counter for the whole process, so every certificate gets its own serial; e.g. ScanTest's
	// two roots get consecutive numbers.
	static long serial = 1;
	Issued out;
	out.key.reset(EVP_EC_gen("P-256"));
	out.cert.reset(X509_new());
	X509 *c = out.cert.get();
	// Version value 2 means X.509 v3, which extensions need.
	X509_set_version(c, 2);
	ASN1_INTEGER_set(X509_get_serialNumber(c), serial++);
	// Valid from an hour ago for 30 days, so a certificate issued now is already valid when it is
	// checked.
	X509_gmtime_adj(X509_getm_notBefore(c), -3600);
	X509_gmtime_adj(X509_getm_notAfter(c), 86400L * 30);
	X509_NAME *name = X509_get_subject_name(c);
	X509_NAME_add_entry_by_txt(
		name, "CN", MBSTRING_ASC,
		reinterpret_cast<const unsigned char *>(cn.c_str()), -1, -1, 0);
	// A root is its own issuer: its issuer name equals its subject and its own key signs it.
	X509 *icert = issuer ? issuer->cert.get() : c;
	X509_set_issuer_name(c, X509_get_subject_name(icert));
	X509_set_pubkey(c, out.key.get());
	if (!issuer) {
		add_ext(c, icert, NID_basic_constraints, "critical,CA:TRUE");
		add_ext(c, icert, NID_key_usage,
			"critical,keyCertSign,cRLSign");
		// The subject key identifier is what the leaf's "keyid" authority key identifier refers
		// to.
		add_ext(c, icert, NID_subject_key_identifier, "hash");
	} else {
		add_ext(c, icert, NID_basic_constraints, "critical,CA:FALSE");
		add_ext(c, icert, NID_key_usage, "critical,digitalSignature");
		add_ext(c, icert, NID_ext_key_usage, "serverAuth");
		add_ext(c, icert, NID_subject_alt_name, san);
		add_ext(c, icert, NID_authority_key_identifier, "keyid");
	}
	X509_sign(c, issuer ? issuer->key.get() : out.key.get(), EVP_sha256());
	return out;
}

std::string pem_of(X509 *cert)
{
	BIO *bio = BIO_new(BIO_s_mem());
	PEM_write_bio_X509(bio, cert);
	char *data = nullptr;
	// The data points into the BIO's buffer, so it is copied into the string before BIO_free.
	long len = BIO_get_mem_data(bio, &data);
	std::string s(data, len);
	BIO_free(bio);
	return s;
}

std::string pem_of(EVP_PKEY *key)
{
	BIO *bio = BIO_new(BIO_s_mem());
	// Written unencrypted, so https_listen can read the key from the file without a password.
	PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr,
				 nullptr);
	char *data = nullptr;
	long len = BIO_get_mem_data(bio, &data);
	std::string s(data, len);
	BIO_free(bio);
	return s;
}

// A list entry in the built-in list's layout
std::string entry(const std::string &name, X509 *cert)
{
	// Blank line, name, a "=" line as long as the name in bytes, e.g. "Root" gives "Root\n====\n",
	// then a fingerprint line whose value does not match the certificate, then the PEM block.
	return "\n" + name + "\n" + std::string(name.size(), '=') +
	       "\n# Fingerprint (SHA-256): 00:11\n" + pem_of(cert);
}

// Initialises the library once before all tests and closes it after them.
class Libre : public ::testing::Environment {
public:
	void SetUp() override { ASSERT_EQ(0, libre_init()); }
	void TearDown() override { libre_close(); }
};
// Registered during static initialisation; googletest takes ownership of the environment.
const auto *const kLibre = ::testing::AddGlobalTestEnvironment(new Libre);

// ------------------------------------------------------- scanning texts

struct ScanCase {
	const char *what;
	std::string list;
	// Expected return code: ENOENT when nothing was stored, 0 when at least one certificate was.
	int rc;
	// Expected number of certificates in the context's store afterwards.
	int stored;
	unsigned failed;  // number in the warning; 0: no warning at all
};

class ScanTest : public ::testing::Test {
protected:
	Issued ca1 = issue("Corvena Test Root 1", nullptr, nullptr);
	Issued ca2 = issue("Corvena Test Root 2", nullptr, nullptr);
	// Well-formed markers around a body that does not parse as a certificate, so it counts as a
	// failed block.
	const std::string bad = std::string(kBegin) +
				"\nbm90IGEgY2VydGlmaWNhdGU=\n" + kEnd + "\n";
};

TEST_F(ScanTest, CountsAddsAndWarnsAsTheListSays)
{
	const std::string good1 = pem_of(ca1.cert.get());
	const std::string good2 = pem_of(ca2.cert.get());
	// The certificate text without its final line end, then a BEGIN marker
	// directly after the END marker
	std::string glued = good1.substr(0, good1.size() - 1) + good2;

	// Unterminated blocks and stray END markers are skipped without a warning; only blocks that
	// fail to parse are counted in it, and the warning is printed even when nothing was stored.
	const std::vector<ScanCase> cases = {
		{"empty text", "", ENOENT, 0, 0},
		{"header and names only",
		 "##\n## Bundle\n##\n\nRoot\n====\n# Fingerprint (SHA-256): "
		 "00\n",
		 ENOENT, 0, 0},
		{"BEGIN without END", std::string(kBegin) + "\nMIIB\n", ENOENT,
		 0, 0},
		{"BEGIN without END after a good one",
		 good1 + "\n" + kBegin + "\nMIIB\n", 0, 1, 0},
		{"END before any BEGIN", std::string(kEnd) + "\n" + good1, 0, 1,
		 0},
		{"layout with names and fingerprints",
		 "##\n## Bundle of test roots\n##\n" +
			 entry("Corvena Test Root 1", ca1.cert.get()) +
			 entry("Corvena Test Root 2", ca2.cert.get()),
		 0, 2, 0},
		{"markers glued together", glued, 0, 2, 0},
		{"one unparsable among good ones", good1 + bad + good2, 0, 2,
		 1},
		{"only unparsable ones", bad + "\nName\n====\n" + bad, ENOENT,
		 0, 2},
	};

	for (const ScanCase &c : cases) {
		SCOPED_TRACE(c.what);
		// A fresh context for each case so store counts do not carry over.
		TlsPtr tls = client_tls();
		int rc = -1;
		std::string err = capture_stderr([&] {
			rc = corcacert_add_list(tls.get(), c.list.c_str());
		});
		EXPECT_EQ(c.rc, rc);
		EXPECT_EQ(c.stored, store_count(tls.get()));
		if (c.failed) {
			// One summary line per call, not one per failed block.
			EXPECT_EQ(1u, count_of(err, "corcacert:")) << err;
			EXPECT_NE(std::string::npos,
				  err.find(warning_text(c.failed)))
				<< err;
		} else {
			EXPECT_EQ(0u, count_of(err, "corcacert:")) << err;
		}
		// When nothing was stored and nothing failed, the loader prints nothing at all.
		if (c.rc == ENOENT && !c.failed) {
			EXPECT_EQ("", err);
		}
	}
}

TEST(Corcacert, MissingArgumentsGiveEinvalWithoutPrinting)
{
	TlsPtr tls = client_tls();
	struct sa ns;
	// The name server is never asked; the DNS client only has to exist.
	sa_set_str(&ns, "127.0.0.1", 53);
	struct dnsc *dnsc = nullptr;
	ASSERT_EQ(0, dnsc_alloc(&dnsc, nullptr, &ns, 1));

	// A non-null value that no allocation returns, to show the output pointer is not written on
	// EINVAL.
	struct http_cli *const sentinel =
		reinterpret_cast<struct http_cli *>(0x1);
	struct http_cli *cli = sentinel;
	std::string err = capture_stderr([&] {
		EXPECT_EQ(EINVAL, corcacert_tls_add(nullptr));
		EXPECT_EQ(EINVAL, corcacert_add(nullptr));
		EXPECT_EQ(EINVAL, corcacert_add_list(nullptr, corcacert_pem));
		EXPECT_EQ(EINVAL, corcacert_add_list(tls.get(), nullptr));
		EXPECT_EQ(EINVAL, corcacert_http_client_alloc(nullptr, dnsc));
		EXPECT_EQ(EINVAL, corcacert_http_client_alloc(&cli, nullptr));
		EXPECT_EQ(EINVAL, corcacert_http_client_alloc_list(&cli, dnsc,
								   nullptr));
	});
	EXPECT_EQ("", err);
	EXPECT_EQ(sentinel, cli);
	EXPECT_EQ(0, store_count(tls.get()));
	// A count of 1 means no client took a reference on the DNS client.
	EXPECT_EQ(1u, mem_nrefs(dnsc)) << "a client was left behind";
	mem_deref(dnsc);
}

TEST(Corcacert, FailedScanReleasesTheClientAndKeepsTheCallersPointer)
{
	struct sa ns;
	sa_set_str(&ns, "127.0.0.1", 53);
	struct dnsc *dnsc = nullptr;
	ASSERT_EQ(0, dnsc_alloc(&dnsc, nullptr, &ns, 1));

	struct http_cli *const sentinel =
		reinterpret_cast<struct http_cli *>(0x1);
	struct http_cli *cli = sentinel;
	std::string err = capture_stderr([&] {
		// A text with no certificate block makes the scan fail after the client is made.
		EXPECT_EQ(ENOENT, corcacert_http_client_alloc_list(
					  &cli, dnsc, "## no certificates\n"));
	});
	EXPECT_EQ("", err);
	EXPECT_EQ(sentinel, cli);
	// the client holds a reference on its DNS client while it lives
	EXPECT_EQ(1u, mem_nrefs(dnsc));

	cli = nullptr;
	ASSERT_EQ(0, corcacert_http_client_alloc(&cli, dnsc));
	ASSERT_NE(nullptr, cli);
	// A live client holds one reference on its DNS client: 2 while it lives, 1 after it is
	// released.
	EXPECT_EQ(2u, mem_nrefs(dnsc));
	mem_deref(cli);
	EXPECT_EQ(1u, mem_nrefs(dnsc));
	mem_deref(dnsc);
}

// ------------------------------------------------------- built-in list

TEST(Corcacert, BuiltInListAddsEveryCertificate)
{
	const std::string list = corcacert_pem;
	const size_t blocks = count_of(list, kBegin);
	// A guard that the built-in list is a real bundle and not nearly empty.
	ASSERT_GT(blocks, 100u);
	EXPECT_EQ(blocks, count_of(list, kEnd));

	TlsPtr tls = client_tls();
	int rc = -1;
	std::string err =
		capture_stderr([&] { rc = corcacert_tls_add(tls.get()); });
	EXPECT_EQ(0, rc);
	EXPECT_EQ("", err);
	// Every block was stored and none failed, since stderr stayed empty.
	EXPECT_EQ(static_cast<int>(blocks), store_count(tls.get()));

	// Every call scans again: a second context gets the same certificates
	TlsPtr tls2 = client_tls();
	EXPECT_EQ(0, corcacert_add(tls2.get()));
	EXPECT_EQ(static_cast<int>(blocks), store_count(tls2.get()));
}

// name, "=" line, fingerprint of the certificate that follows, PEM block
TEST(Corcacert, BuiltInListKeepsItsLayout)
{
	const std::string list = corcacert_pem;
	// rfind with position 0 checks that the list starts with "##".
	ASSERT_EQ(0u, list.rfind("##", 0));
	EXPECT_EQ(std::string::npos, list.find('\r'));

	size_t pos = 0, n = 0;
	const std::string fp_tag = "# Fingerprint (SHA-256): ";
	// Each blank line starts an entry: e1, e2 and e3 end its name, rule and fingerprint lines.
	while ((pos = list.find("\n\n", pos)) != std::string::npos) {
		pos += 2;
		size_t e1 = list.find('\n', pos);
		size_t e2 = list.find('\n', e1 + 1);
		size_t e3 = list.find('\n', e2 + 1);
		ASSERT_NE(std::string::npos, e3);
		std::string name = list.substr(pos, e1 - pos);
		std::string rule = list.substr(e1 + 1, e2 - e1 - 1);
		std::string fp = list.substr(e2 + 1, e3 - e2 - 1);
		SCOPED_TRACE(name);
		// as many "=" as the name has characters (UTF-8 continuation
		// bytes skipped)
		size_t chars = 0;
		// Counts bytes that are not UTF-8 continuation bytes (10xxxxxx); e.g. a two-byte letter
		// counts once.
		for (unsigned char ch : name)
			chars += (ch & 0xC0) != 0x80;
		EXPECT_EQ(std::string(chars, '='), rule);
		ASSERT_EQ(0u, fp.rfind(fp_tag, 0)) << fp;

		size_t end = list.find(kEnd, e3);
		ASSERT_NE(std::string::npos, end);
		// The PEM block must start directly after the fingerprint line.
		ASSERT_EQ(0, list.compare(e3 + 1, strlen(kBegin), kBegin));
		std::string pem =
			list.substr(e3 + 1, end + strlen(kEnd) - e3 - 1);
		// base64 lines of 76 characters, the last one shorter or equal
		size_t body = pem.find('\n') + 1, last = pem.rfind('\n');
		for (size_t l = body; l < last;) {
			size_t le = pem.find('\n', l);
			// Only a line followed by another body line must be exactly 76 characters.
			if (le < last && pem.find('\n', le + 1) <= last) {
				EXPECT_EQ(76u, le - l);
			}
			EXPECT_LE(le - l, 76u);
			l = le + 1;
		}

		BIO *bio = BIO_new_mem_buf(pem.data(),
					   static_cast<int>(pem.size()));
		X509 *x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
		BIO_free(bio);
		ASSERT_NE(nullptr, x);
		unsigned char md[EVP_MAX_MD_SIZE];
		unsigned mdlen = 0;
		// SHA-256 over the certificate's DER encoding, printed as upper-case hex pairs joined by
		// colons, e.g. bytes 0x00 0x11 give "00:11".
		X509_digest(x, EVP_sha256(), md, &mdlen);
		X509_free(x);
		std::string hex;
		char b[4];
		for (unsigned i = 0; i < mdlen; ++i) {
			snprintf(b, sizeof b, i ? ":%02X" : "%02X", md[i]);
			hex += b;
		}
		EXPECT_EQ(fp_tag + hex, fp);
		++n;
		// The search for the next blank line continues after this block's END marker.
		pos = end;
	}
	EXPECT_EQ(count_of(list, kBegin), n);
}

// ------------------------------------------------------ HTTPS clients

struct Outcome {
	// done and err are set by the response, timed_out by the timer; scode and body stay 0 and
	// empty unless a request succeeds.
	bool done = false;
	bool timed_out = false;
	int err = -1;
	uint16_t scode = 0;
	std::string body;
};

void on_request(struct http_conn *conn, const struct http_msg *msg, void *arg)
{
	// The server answers every request with the same body, which the accepted case compares.
	http_creply(conn, 200, "OK", "text/plain", "%s", "corvena-ok");
}

void on_response(int err, const struct http_msg *msg, void *arg)
{
	auto *o = static_cast<Outcome *>(arg);
	o->done = true;
	o->err = err;
	// The message is used only on success; on a TLS failure scode stays 0.
	if (!err && msg) {
		o->scode = msg->scode;
		if (msg->mb)
			o->body.assign(reinterpret_cast<const char *>(
					       mbuf_buf(msg->mb)),
				       mbuf_get_left(msg->mb));
	}
	// Stops re_main so fetch can continue once the response or error is in.
	re_cancel();
}

void on_timeout(void *arg)
{
	static_cast<Outcome *>(arg)->timed_out = true;
	re_cancel();
}

enum class Signer { kListed, kUnlisted };

struct ClientCase {
	const char *what;
	Signer signer;
	const char *san;    // names in the server certificate
	bool builtin_list;  // the client trusts the built-in list, not the test
			    // list
	bool accepted;
};

class HttpsTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		// The server is reached by address, so this name server is never asked.
		sa_set_str(&ns_, "127.0.0.1",
			   53);  // never asked: the server is an address
		ASSERT_EQ(0, dnsc_alloc(&dnsc_, nullptr, &ns_, 1));
	}
	void TearDown() override { mem_deref(dnsc_); }

	// One request to a fresh local HTTPS server whose certificate is issued
	// by signer for san.
	Outcome fetch(const ClientCase &c, const std::string &test_list)
	{
		Outcome o;
		const Issued &ca =
			c.signer == Signer::kListed ? listed_ : unlisted_;
		// A new server certificate per call, signed by the chosen root for the case's names.
		Issued server = issue("localhost", &ca, c.san);
		const std::string certfile = dir_ / "server.pem";
		// Certificate and key go into one file, which https_listen reads.
		EXPECT_TRUE(testutil::write_file(
			certfile,
			pem_of(server.cert.get()) + pem_of(server.key.get())));

		struct sa laddr, bound;
		// Port 0 lets the system choose a free port, read back into bound.
		sa_set_str(&laddr, "127.0.0.1", 0);
		struct http_sock *sock = nullptr;
		EXPECT_EQ(0, https_listen(&sock, &laddr, certfile.c_str(),
					  on_request, nullptr));
		// An early return leaves done false, so the test's ASSERT_TRUE(o.done) fails.
		if (!sock)
			return o;
		EXPECT_EQ(0, tcp_sock_local_get(http_sock_tcp(sock), &bound));

		struct http_cli *cli = nullptr;
		int rc = c.builtin_list ?
				 corcacert_http_client_alloc(&cli, dnsc_) :
				 corcacert_http_client_alloc_list(
					 &cli, dnsc_, test_list.c_str());
		EXPECT_EQ(0, rc);
		if (!cli) {
			mem_deref(sock);
			return o;
		}
		// connect to the address, check the certificate against the
		// name
		struct pl host;
		// The URI holds an address, but verification checks the certificate against "localhost";
		// the "other host name" case fails on this name.
		pl_set_str(&host, "localhost");
		EXPECT_EQ(0, http_client_set_tls_hostname(cli, &host));

		char uri[64];
		snprintf(uri, sizeof uri, "https://127.0.0.1:%u/",
			 sa_port(&bound));
		struct http_req *req = nullptr;
		struct tmr tmr;
		tmr_init(&tmr);
		EXPECT_EQ(0, http_request(&req, cli, "GET", uri, on_response,
					  nullptr, nullptr, &o, nullptr));
		// A 20-second timer ends the loop if no response comes.
		tmr_start(&tmr, 20000, on_timeout, &o);
		re_main(nullptr);
		// The timer is cancelled before returning, because it points at o, which lives only in
		// this call.
		tmr_cancel(&tmr);

		mem_deref(req);
		mem_deref(cli);
		mem_deref(sock);
		return o;
	}

	testutil::TempDir dir_{"corcacert-https"};
	struct sa ns_;
	struct dnsc *dnsc_ = nullptr;
	// Roots are issued when the fixture is constructed, before SetUp.
	Issued listed_ = issue("Corvena Listed Root", nullptr, nullptr);
	Issued unlisted_ = issue("Corvena Unlisted Root", nullptr, nullptr);
};

TEST_F(HttpsTest, ClientTrustsExactlyTheRootsOfItsList)
{
	// The list holds only the listed root, so any chain to the unlisted root must be rejected.
	const std::string list =
		"##\n## Test roots\n##\n" +
		entry("Corvena Listed Root", listed_.cert.get());
	const std::vector<ClientCase> cases = {
		{"chain to a listed root", Signer::kListed,
		 "DNS:localhost,IP:127.0.0.1", false, true},
		{"root not in the list", Signer::kUnlisted,
		 "DNS:localhost,IP:127.0.0.1", false, false},
		{"listed root, other host name", Signer::kListed,
		 "DNS:other.invalid", false, false},
		{"test root against the built-in list", Signer::kListed,
		 "DNS:localhost", true, false},
	};
	for (const ClientCase &c : cases) {
		SCOPED_TRACE(c.what);
		Outcome o = fetch(c, list);
		// ASSERT stops the test, since later cases would reuse a loop that never finished.
		ASSERT_FALSE(o.timed_out);
		ASSERT_TRUE(o.done);
		if (c.accepted) {
			EXPECT_EQ(0, o.err);
			EXPECT_EQ(200, o.scode);
			EXPECT_EQ("corvena-ok", o.body);
		} else {
			EXPECT_NE(0, o.err);
			EXPECT_EQ(0, o.scode);
		}
	}
}

}  // namespace
