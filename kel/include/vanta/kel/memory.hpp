// The process's free heap memory, given back to the system.
#pragma once

namespace vanta::kel {

// Hands back to the system the free memory malloc keeps: the pages of every free piece of
// the heap, not only its top. A monitor pass or a checker cycle over thousands of channels
// parses and frees documents of tens of megabytes; malloc keeps the freed pages for reuse,
// so without this the process stays at the size of its largest pass through the pause
// that follows it. Called at the end of such a pass, before its pause. Every arena is gone
// through, each locked while its turn lasts: after a pass over 10 000 channels some 10 to
// 25 ms in all (bench_checker_cycle and bench_monitor_pass print it).
void return_free_memory();

}  // namespace vanta::kel
