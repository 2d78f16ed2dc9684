// A library that is no plugin: it lacks the create export.
extern "C" int SomethingElse() { return 1; }
