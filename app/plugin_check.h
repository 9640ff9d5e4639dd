#ifndef OVALIN_APP_PLUGIN_CHECK_H_
#define OVALIN_APP_PLUGIN_CHECK_H_

// Reports on standard output which plug-ins answer; the process's exit code.
int RunPluginCheck();

#endif  // OVALIN_APP_PLUGIN_CHECK_H_
