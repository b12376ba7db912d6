// Carrier of the tests' precompiled header (pch.h); no code.
