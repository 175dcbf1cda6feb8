#pragma once

#include <QString>

// Outcome of every call to the cloud service or to a printer. Calls write only the fields they
// name; the others keep the caller's values.
struct TTServerResult {
    QString CommID;
    int CommResult = 0; // HTTP status, 200 for a good printer/upload exchange, -1 failure, -2 component error
    QString CommErrorMessage;
    int ReturnCode = -1; // return_code of the envelope; -1 when missing
    QString ReturnMessage;
    QString Data;       // return_data as JSON text
    int StatusCode = 0; // call-specific (printer status, device type id, delivery path 1/0/-1)
    QString StatusMessage;
};
