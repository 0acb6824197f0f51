#pragma once
// Everything an end-to-end test needs, in one include.
#include "support/files.h"
#include "support/keys.h"
#include "support/process.h"
#include "support/pty_peer.h"
#include "support/pty_session.h"
#include "support/screen_text.h"
#include "support/target_sim.h"
#include "support/writer_run.h"
#include "support/writer_texts.h"
