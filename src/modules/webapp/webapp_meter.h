/**
 * @file webapp_meter.h  The level meter's engine side: the timer that
 * reads and clears the peaks the audio threads feed (webapp.h) and sends
 * one meter line to the /ws_meter sockets.
 *
 * [engine-thread] all of it.
 */
#pragma once

#include <cstddef>

int webapp_meter_init() noexcept;
void webapp_meter_close() noexcept;
void webapp_meter_tmr_handler(void *arg) noexcept;
void webapp_meter_send() noexcept;

/** Format the meter line of a snapshot (32 slots x 2 channels) into buf;
 * returns the line's length. Allocates nothing. */
size_t webapp_meter_line(char *buf, size_t size,
			 const float (*snapshot)[2]) noexcept;
