// The buffers a host hands to an instance's process callback: one input
// and one output port with their own channels, the input filled with
// distinct values ((channel + 1) * 1000 + frame) and the output with a
// sentinel (-7); in place, the output channels are the input's.
#pragma once

#include <cstdint>
#include <vector>

#include <clap/process.h>

namespace testutil {

struct HostBuffers {
	std::vector<std::vector<float>> in, out;
	std::vector<float *> in_ptrs, out_ptrs;
	clap_audio_buffer_t in_buf{}, out_buf{};
	clap_process_t proc{};

	HostBuffers(uint32_t in_ch, uint32_t out_ch, uint32_t frames,
		    bool in_place = false)
	{
		in.assign(in_ch, std::vector<float>(frames));
		out.assign(out_ch, std::vector<float>(frames, -7.0f));
		for (uint32_t c = 0; c < in_ch; ++c)
			for (uint32_t i = 0; i < frames; ++i)
				in[c][i] = float(c + 1) * 1000.0f + float(i);
		for (auto &v : in)
			in_ptrs.push_back(v.data());
		for (uint32_t c = 0; c < out_ch; ++c)
			out_ptrs.push_back(in_place && c < in_ch ?
						   in[c].data() :
						   out[c].data());
		in_buf.data32 = in_ptrs.data();
		in_buf.channel_count = in_ch;
		out_buf.data32 = out_ptrs.data();
		out_buf.channel_count = out_ch;
		proc.steady_time = -1;
		proc.frames_count = frames;
		proc.audio_inputs = &in_buf;
		proc.audio_outputs = &out_buf;
		proc.audio_inputs_count = 1;
		proc.audio_outputs_count = 1;
	}
	HostBuffers(const HostBuffers &) = delete;
	HostBuffers &operator=(const HostBuffers &) = delete;

	std::vector<float> out_channel(uint32_t c) const
	{
		const float *p = out_ptrs[c];
		return std::vector<float>(p, p + proc.frames_count);
	}
};

}  // namespace testutil
