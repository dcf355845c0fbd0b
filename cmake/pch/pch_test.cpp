// Builds the precompiled header of the test binaries.
