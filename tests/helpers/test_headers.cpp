// The unit that the plain test programs' precompiled header is built for (see tests/CMakeLists.txt).
