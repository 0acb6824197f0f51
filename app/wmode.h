#pragma once
// The write-mode request (menu items 1 and 3).

// With ACK check: 0 when the target answered R_WMACK; -1 with ERR 18 (no ACK within ACKTIME
// ticks) or 37 (ESC).
int demand();

// Without ACK check: repeats the request until ESC; whatever the target sends is dropped.
void demand2();
