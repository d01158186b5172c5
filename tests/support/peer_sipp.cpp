/*
 * Runs sipp against a scenario on ports from its own PortBlock. start() turns SippOptions into a
 * command line, writes any injection rows to a CSV in the test folder, and starts the child there;
 * run() adds a bounded wait for its exit. sipp is told to write its messages, errors and scenario
 * log as files in that folder, and messages(), errors() and logs() read them back.
 */
#include "peer_sipp.h"

#include <stdexcept>

namespace peers {

namespace {

// Where things live in the runner's block of ports.
constexpr int kSipPort = 0;
constexpr int kControlPort = 2;  // sipp's remote-control socket
constexpr int kMediaPort = 4;    // -mp: [media_port], echoes on it and +2

}  // namespace

std::string sipp_scenario_dir()
{
	return std::string(CORVENA_SOURCE_DIR) + "/tests/fixtures/sipp";
}

Sipp::Sipp(SippOptions options) : options_(std::move(options))
{
	// Fields are joined with ';' and rows with newlines in the CSV, so either character inside a
	// field would split it.
	for (const auto &row : options_.inject)
		for (const auto &field : row)
			if (field.find_first_of(";\r\n") != std::string::npos)
				throw std::invalid_argument(
					"sipp injection field with ';' or a "
					"line break");
}

Sipp::~Sipp()
{
	proc_.stop(5s);
}

bool Sipp::start()
{
	// A bare name is taken from the fixtures folder; anything with a '/' is used as given.
	const std::string scenario =
		options_.scenario.find('/') == std::string::npos ?
			sipp_scenario_dir() + "/" + options_.scenario :
			options_.scenario;
	if (!testutil::exists(scenario))
		return false;
	std::vector<std::string> argv = {
		"sipp",
		"-sf",
		scenario,
		"-i",
		"127.0.0.1",
		"-bind_local",
		"-p",
		std::to_string(ports_[kSipPort]),
		"-cp",
		std::to_string(ports_[kControlPort]),
		"-mp",
		std::to_string(ports_[kMediaPort]),
		"-s",
		options_.service,
		"-m",
		std::to_string(options_.calls),
		"-d",
		std::to_string(options_.hold.count()),
		"-timeout",
		std::to_string((options_.timeout.count() + 999) / 1000) + "s",
		"-timeout_error",
		"-nostdin",
		"-trace_msg",
		"-message_file",
		dir_ / "messages.log",
		"-trace_err",
		"-error_file",
		dir_ / "errors.log",
		"-trace_logs",
		"-log_file",
		dir_ / "scenario.log"};
	for (const auto &[name, value] : options_.keys)
		argv.insert(argv.end(), {"-key", name, value});
	if (!options_.inject.empty()) {
		// The first CSV line sets sipp's read order, and every later line is one row of fields.
		std::string csv = "SEQUENTIAL\n";
		for (const auto &row : options_.inject) {
			for (size_t i = 0; i < row.size(); ++i)
				csv += (i ? ";" : "") + row[i];
			csv += "\n";
		}
		if (!testutil::write_file(dir_ / "inject.csv", csv))
			return false;
		argv.insert(argv.end(), {"-inf", dir_ / "inject.csv"});
	}
	if (options_.rtp_echo)
		argv.push_back("-rtp_echo");
	argv.insert(argv.end(), options_.extra_args.begin(),
		    options_.extra_args.end());
	// The remote address goes last, after every option, as sipp's positional target.
	if (!options_.remote.empty())
		argv.push_back(options_.remote);
	return proc_.start(
		{.argv = argv, .dir = dir_.path(), .output_name = "sipp.out"});
}

int Sipp::wait(Millis timeout)
{
	const auto st = proc_.wait_exit(timeout);
	// -1 also covers a sipp still running after `timeout`.
	return st ? *st : -1;
}

int Sipp::run()
{
	if (!start())
		return -1;
	// sipp ends by itself at its own timeout: this bound is only a backstop
	return wait(options_.timeout + kStopTimeout);
}

bool Sipp::wait_listening(Millis timeout)
{
	return wait_until(
		       [this] {
			       // Stops early when sipp has exited, and the final running() check then makes
			       // the result false.
			       return !proc_.running() ||
				      udp_port_bound(sip_port());
		       },
		       timeout) &&
	       proc_.running();
}

std::string Sipp::messages() const
{
	return testutil::read_file(dir_ / "messages.log");
}

std::string Sipp::errors() const
{
	return testutil::read_file(dir_ / "errors.log");
}

std::string Sipp::logs() const
{
	return "--- sipp output (tail)\n" +
	       [&] {
		       const std::string out = proc_.output();
		       // Only the last 4000 bytes of sipp's own output are kept, so a long run does not
		       // bury the error and trace files that follow.
		       return out.size() > 4000 ?
				      out.substr(out.size() - 4000) :
				      out;
	       }() +
	       "\n--- errors\n" + errors() + "\n--- scenario log\n" +
	       testutil::read_file(dir_ / "scenario.log") + "\n--- messages\n" +
	       messages();
}

}  // namespace peers
