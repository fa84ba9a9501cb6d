// Compiles the engine libraries' precompiled header (cmake/Precompiled.cmake);
// holds no code of its own.
