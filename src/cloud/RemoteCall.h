#pragma once

#include <QString>

// All traffic to the cloud print service: stateless class-level operations, safe to call from
// any thread at the same time. Time-outs are design values in milliseconds (scaled inside).
class TRemoteCall {
public:
    // GET / form POST: the HTTP status, -2 when the exchange failed (transport failure, or a
    // status of 400 and above, whose body is then not returned), -1 for any other failure.
    static int GetJsonFromHttp_Get(const QString& url, QString& strRet, int iReadTimeOut);
    static int GetJsonFromHttp_Post(const QString& apiPath, const QString& strSend, QString& strRet,
                                    int iReadTimeOut);

    // Stepped form POST and multipart file POST, over https when `https` is set (the scheme of
    // the configured address); `WorkingStep` 0..8 tells how far the exchange got. A failed step
    // throws NubiError with its message.
    static QString PostParameters_WinHttp(const QString& domain, quint16 wPORT, const QString& path,
                                          const QString& dat, unsigned& WorkingStep, unsigned TimeOut,
                                          bool https);
    static QString PostFile_WinHttp(const QString& domain, quint16 wPORT, const QString& path,
                                    const QString& filename, const QString& FieldName, unsigned& WorkingStep,
                                    unsigned TimeOut, bool https);

    // Upload through the transfer library. Throws NubiError when the file is missing; otherwise
    // returns the library's result, with the HTTP status in `StatusCode`.
    static int UploadFile_CURL(const QString& url, const QString& filename, const QString& uploadname,
                               int& StatusCode, QString& strRet);

    static QString WinHttpSysErrorMessage(unsigned code);
    static QString formatJson(const QString& unit, const QString& text);
};
