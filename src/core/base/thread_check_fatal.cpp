/**
 * @file thread_check_fatal.cpp  Linked only into the test programs and
 * the test-only plug-in files (never into a file users install): there a
 * broken thread rule stops the process, naming the function and the
 * rule, so that a test fails instead of racing. The core library is the
 * same in both; this object's initialiser is the whole difference.
 */
#include "core/base/thread_check.h"

namespace {

[[maybe_unused]] const bool fatal = (corvena::thread_rules_make_fatal(), true);

}  // namespace
