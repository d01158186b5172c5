/*
 * The test's own peerctl process: starts the project's host with the real
 * Corvena.clap and the real peers (kamailio, baresip, sipp) through the
 * C++ fixtures, one JSON line per request and reply. It ends everything
 * it started when its input closes, so nothing outlives the test run.
 */
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';

const PEERCTL = process.env.CORVENA_PEERCTL;

export class Lab {
	constructor() {
		if (!PEERCTL)
			throw new Error('CORVENA_PEERCTL is not set: run the browser tests through ctest');
		this.proc = spawn(PEERCTL, [], { stdio: ['pipe', 'pipe', 'inherit'] });
		this.next_id = 1;
		this.pending = new Map();
		this.exited = new Promise((resolve) => this.proc.on('exit', resolve));
		createInterface({ input: this.proc.stdout }).on('line', (line) => {
			let msg;
			try {
				msg = JSON.parse(line);
			} catch {
				return;
			}
			const p = this.pending.get(msg.id);
			if (!p)
				return;
			this.pending.delete(msg.id);
			if (msg.ok)
				p.resolve(msg);
			else
				p.reject(new Error(`peerctl ${p.cmd}: ${msg.error}`));
		});
		this.proc.on('exit', (code) => {
			for (const p of this.pending.values())
				p.reject(new Error(`peerctl ended (${code}) during ${p.cmd}`));
			this.pending.clear();
		});
	}

	/* Sends one request; resolves with the reply's fields. */
	call(cmd, args = {}) {
		const id = this.next_id++;
		return new Promise((resolve, reject) => {
			this.pending.set(id, { resolve, reject, cmd });
			this.proc.stdin.write(JSON.stringify({ id, cmd, ...args }) + '\n');
		});
	}

	/* Ends everything it started. */
	async close() {
		if (this.proc.exitCode === null) {
			this.call('quit').catch(() => {});
			this.proc.stdin.end();
		}
		await this.exited;
	}
}
