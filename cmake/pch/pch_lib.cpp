// Builds the precompiled header of the libraries.
