// The file layer's test seams, all in one place. The ways the layer takes
// only where the kernel or the file system lacks a feature (openat2,
// O_TMPFILE), forced on; and an observer told each step of a commit in
// order, so that a test sees the file flushed before it is named. Each is
// process-wide: a test sets it and puts it back. Inside the file layer and
// its tests only.
#pragma once

namespace corvsec::files::detail {

enum class WriteStep { file_flushed, named, folder_flushed };

void use_component_walk_for_testing(bool on);
void use_named_temporaries_for_testing(bool on);
void observe_commits_for_testing(void (*observer)(WriteStep));

// What the layer reads of them.
bool component_walk_forced();
bool named_temporaries_forced();
void observe_commit_step(WriteStep step);

}  // namespace corvsec::files::detail
