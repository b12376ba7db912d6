// Carrier of the shared precompiled header; no code.
