/*
 * The real Corvena.clap in the project's host (corvena-host), started by
 * peerctl with HOME in a private temp folder: a current `config` that
 * keeps SIP, RTP and name look-ups on 127.0.0.1, a webapp.conf that binds
 * the page to 127.0.0.1 and points provisioning at a port of this machine
 * where nothing listens, and a fake xdg-open first on PATH (the page is
 * opened by the tests' browser, not by the plug-in).
 */
import { mkdtempSync, mkdirSync, readFileSync, rmSync, writeFileSync, chmodSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';

let host_count = 0;

/* The engine's `config` of this version, on the loopback address. */
export function loopback_config(sip_port, rtp_port, dns_port) {
	return [
		['cor_version', 'v26.11.1-stable'],
		['call_max_calls', '10'],
		['audio_player', 'effect'],
		['audio_source', 'effect'],
		['audio_alert', 'effect'],
		['ausrc_srate', '48000'],
		['auplay_srate', '48000'],
		['ausrc_channels', '2'],
		['auplay_channels', '2'],
		['sip_listen', `127.0.0.1:${sip_port}`],
		['net_interface', '127.0.0.1'],
		['rtp_ports', `${rtp_port}-${rtp_port + 19}`],
		['module', 'corlogging.so'],
		['module', 'opus.so'],
		['module', 'g722.so'],
		['module', 'g711.so'],
		['module', 'effect.so'],
		['module', 'uuid.so'],
		['module_app', 'webapp.so'],
		['audio_txmode', 'thread'],
		['jitter_buffer_type', 'fixed'],
		['jitter_buffer_delay', '1-15'],
		// names are asked of a port of this machine where nothing answers
		['dns_server', `127.0.0.1:${dns_port}`],
	].map(([k, v]) => k + '\t\t' + v).join('\n') + '\n';
}

export class Host {
	/*
	 * options: rate (Hz, default 48000), instances (default 1), input
	 * (corvena-host's --input, default "silence"), auto_answer, files
	 * ({name: text} written into the configuration folder first).
	 */
	constructor(lab, options = {}) {
		this.lab = lab;
		this.options = options;
		this.name = 'host' + ++host_count;
		this.home = mkdtempSync(path.join(tmpdir(), 'corvena-browser-'));
		this.folder = path.join(this.home, '.corvena-plugin');
		this.port = 0;
	}

	async start() {
		const { base } = await this.lab.call('ports');
		this.sip_port = base;
		const dns_port = base + 2;
		const provisioning_port = base + 3;
		mkdirSync(this.folder, { mode: 0o700 });
		writeFileSync(path.join(this.folder, 'config'), loopback_config(base, base + 10, dns_port));
		writeFileSync(path.join(this.folder, 'webapp.conf'),
			'cor_listen\t127.0.0.1\ncor_port\t0\n' +
			`cor_auto_answer\t${this.options.auto_answer ? 1 : 0}\n` +
			`cor_provisioning_host\t127.0.0.1:${provisioning_port}\n`);
		for (const [name, text] of Object.entries(this.options.files || {}))
			writeFileSync(path.join(this.folder, name), text);

		const bin = path.join(this.home, 'bin');
		mkdirSync(bin);
		writeFileSync(path.join(bin, 'xdg-open'), '#!/bin/sh\nexit 0\n');
		chmodSync(path.join(bin, 'xdg-open'), 0o755);

		const args = [
			'--instances', String(this.options.instances || 1),
			'--rate', String(this.options.rate || 48000),
			'--input', this.options.input || 'silence',
		];
		const r = await this.lab.call('host', {
			name: this.name,
			home: this.home,
			args,
			env: [`PATH=${bin}:${process.env.PATH || '/usr/bin:/bin'}`],
		});
		this.port = r.port;
		this.url = `http://127.0.0.1:${r.port}/`;
		// the plug-in runs in our folder, not in the user's own
		if (!this.log().includes(`corlogging: started (${this.folder}/logs)`))
			throw new Error('the plug-in did not start in ' + this.folder);
		return this;
	}

	/* A file of the configuration folder ("" when missing). */
	read(name) {
		const p = path.join(this.folder, name);
		return existsSync(p) ? readFileSync(p, 'utf8') : '';
	}

	log() {
		return this.read('logs/corvena.0.log');
	}

	/* Interrupts the host, which shuts the plug-in down as a DAW would. */
	async stop() {
		if (!this.port)
			return null;
		this.port = 0;
		const r = await this.lab.call('host_stop', { name: this.name });
		return r.status;
	}

	async dispose() {
		try {
			await this.stop();
		} finally {
			rmSync(this.home, { recursive: true, force: true });
		}
	}
}
