/**
 * @file platform.h  The platform layer: every operating-system detail
 * that differs between Windows and Linux lives behind these calls. This
 * is the Linux form; a Windows port replaces platform.c only.
 */
#ifndef CORVENA_PLATFORM_H
#define CORVENA_PLATFORM_H

#include <stddef.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/** Folder separator in the system's paths */
#define CORPLAT_SEP "/"

/** Processor and operating system in the software string */
#define CORPLAT_ARCH_OS "x86_64/Linux"

/** The user's application-data folder (home folder on Linux) */
int corplat_gethome(char *buf, size_t sz);

#ifdef __cplusplus
}
#endif

#endif
