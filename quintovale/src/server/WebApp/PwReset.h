#pragma once
// `quintovale --pwreset`: a new password for the panel's administrator
// (user 1) without a working login, from QVINITPW or asked twice on the
// terminal; the user's second factors are switched off so that the new
// password alone suffices.

class PwReset {
public:
    // The exit status: 0 done, 64 no usable password, 74 a database error,
    // 70 any other error after the driver is loaded.
    static int cliPwResetDialog();
};
