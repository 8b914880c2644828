/*
 * How a run is asked to end early: SIGINT or SIGTERM (a live source runs
 * until then). The handler only sets a flag that the frame loop reads; a
 * second signal ends the process at once, so that a stuck source can still
 * be left. SIGPIPE is ignored, so that a reader who goes away shows as EPIPE
 * on the write (see TextSink) instead of killing the tool mid-frame.
 */
#ifndef SHARDWATCH_TRACK_RUN_CONTROL_H
#define SHARDWATCH_TRACK_RUN_CONTROL_H

namespace swtrack {

// Installs the handlers; call once before the first frame.
void install_stop_handlers();

// The signal that asked the run to end (SIGINT, SIGTERM), or 0.
int stop_signal();

} // namespace swtrack

#endif
