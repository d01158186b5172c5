/*
 * The real Corvena.clap in the project's host (corvena-host), started by
 * peerctl with HOME in a private temp folder: a current `config` (peerctl
 * writes the one the C++ rigs use) that keeps SIP and RTP on 127.0.0.1 in
 * a block of ports peerctl holds and asks names of a port of this machine
 * where nothing answers, a webapp.conf that binds the page to 127.0.0.1
 * and points provisioning at a port of that block where nothing listens,
 * and a fake xdg-open first on PATH (the page is opened by the tests'
 * browser, not by the plug-in).
 */
import { mkdtempSync, mkdirSync, readFileSync, rmSync, writeFileSync, chmodSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';

let host_count = 0;

export class Host {
	/*
	 * options: rate (Hz, default 48000), instances (default 1), input
	 * (corvena-host's --input, default "silence"), auto_answer, files
	 * ({name: text} written into the configuration folder first; a
	 * `config` among them is kept in place of peerctl's).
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
		// SIP on the block's first port (TLS on the next), RTP from its
		// eleventh: peerctl writes the `config` for them
		const { base } = await this.lab.call('ports');
		this.sip_port = base;
		const provisioning_port = base + 3;
		mkdirSync(this.folder, { mode: 0o700 });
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
			sip_port: this.sip_port,
			args,
			env: [`PATH=${bin}:${process.env.PATH || '/usr/bin:/bin'}`],
		});
		this.port = r.port;
		this.pid = r.pid;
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

	/* Sends the host process a signal: SIGSTOP and SIGCONT stop it and
	 * let it go on (its sockets stay open, nothing answers meanwhile),
	 * SIGKILL ends it at once (its sockets close). */
	signal(sig) {
		process.kill(this.pid, sig);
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
