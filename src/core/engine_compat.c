/**
 * @file engine_compat.c  Fills for what this engine version lacks.
 */
#include <errno.h>
#include <pthread.h>
#include <string.h>
#include <sys/stat.h>
#include "engine_compat.h"


int thread_create_name(thrd_t *thr, const char *name, thrd_start_t func,
		       void *arg)
{
	int ret;

	if (!thr || !func)
		return EINVAL;

	ret = thrd_create(thr, func, arg);
	switch (ret) {

	case thrd_success:
		break;

	case thrd_nomem:
		return ENOMEM;

	default:
		return EAGAIN;
	}

	if (name) {
		char buf[16];  /* the kernel keeps 15 characters */

		str_ncpy(buf, name, sizeof(buf));
		(void)pthread_setname_np(*thr, buf);
	}

	return 0;
}


static void mutex_destructor(void *arg)
{
	mtx_destroy(arg);
}


int mutex_alloc(mtx_t **mtx)
{
	mtx_t *m;

	if (!mtx)
		return EINVAL;

	m = mem_zalloc(sizeof(*m), NULL);
	if (!m)
		return ENOMEM;

	if (mtx_init(m, mtx_plain) != thrd_success) {
		mem_deref(m);
		return ENOMEM;
	}

	mem_destructor(m, mutex_destructor);
	*mtx = m;

	return 0;
}


int re_thread_async_init(uint16_t workers)
{
	(void)workers;
	return 0;
}


void re_thread_async_close(void)
{
}


bool fs_isfile(const char *path)
{
	struct stat st;

	if (!path)
		return false;

	if (stat(path, &st) < 0)
		return false;

	return S_ISREG(st.st_mode);
}


int fs_fopen(FILE **fp, const char *path, const char *mode)
{
	FILE *f;

	if (!fp || !path || !mode)
		return EINVAL;

	f = fopen(path, mode);
	if (!f)
		return errno ? errno : EIO;

	*fp = f;
	return 0;
}


void compat_module_app_unload(void)
{
	module_unload("corlogging");
	module_unload("netroam");
	module_app_unload();
}
