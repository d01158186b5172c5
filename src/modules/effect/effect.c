/*
 * Placeholder of the audio bridge so the plug-in links until the bridge
 * lands: no sessions, silent steps.
 */
#include <string.h>
#include "effect.h"

struct effect_session *effect_session_alloc(void) { return NULL; }
int effect_session_stop(struct effect_session *sess) { (void)sess; return 10; }
struct list *effect_session_list(void) { return NULL; }
void effect_set_bypass(bool on) { (void)on; }

void effect_play_step(struct effect_session *sess, float *outL, float *outR,
		      uint32_t n) { (void)sess; (void)outL; (void)outR; (void)n; }
void effect_src_step(struct effect_session *sess, const float *inL,
		     const float *inR, uint32_t n) { (void)sess; (void)inL; (void)inR; (void)n; }
void effect_output_step(struct effect_session *sess, float *outL,
			float *outR, const float *inL, const float *inR,
			uint32_t n)
{
	(void)sess; (void)inL; (void)inR;
	memset(outL, 0, n * sizeof(float));
	if (outR != outL)
		memset(outR, 0, n * sizeof(float));
}
