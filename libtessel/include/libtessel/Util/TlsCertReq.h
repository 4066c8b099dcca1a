#pragma once
// Builds a certificate request (PKCS #10) or a self-signed server
// certificate over one private key, which must outlive the builder. Used by
// one thread at a time; pem() and selfSign() leave the builder unchanged.

#include <list>
#include <string>

typedef struct X509_name_st X509_NAME;

class TlsCert;
class TlsKey;

class TlsCertReq {
public:
    // An empty request text gives an empty builder; otherwise the request's
    // subject and names are taken over after checking it belongs to the key.
    TlsCertReq(const TlsKey& key, const std::string& request);
    ~TlsCertReq();
    TlsCertReq(const TlsCertReq&) = delete;
    TlsCertReq& operator=(const TlsCertReq&) = delete;

    // Also adds the name to the subject alternative names unless present.
    void setCommonName(std::string name);
    void setEmail(std::string email);
    void setOrganization(std::string organization);
    void setOrganizationalUnit(std::string unit);
    void setLocality(std::string locality);
    void setState(std::string state);
    void setCountry(std::string country);
    void setComment(const std::string& comment);
    void addSAN(const std::string& name);

    const std::string& getCommonName() const { return _commonName; }
    const std::string& getEmail() const { return _email; }
    const std::string& getOrganization() const { return _organization; }
    const std::string& getOrganizationalUnit() const { return _organizationalUnit; }
    const std::string& getLocality() const { return _locality; }
    const std::string& getState() const { return _state; }
    const std::string& getCountry() const { return _country; }
    const std::list<std::string>& getSAN() const { return _san; }

    std::string pem() const;
    TlsCert selfSign(unsigned int days) const;

    static void addName(X509_NAME* name, const char* label, int nid, const std::string& value);

private:
    X509_NAME* buildSubject() const;

    const TlsKey& _key;
    std::list<std::string> _san;
    std::string _comment;
    std::string _commonName;
    std::string _email;
    std::string _organization;
    std::string _organizationalUnit;
    std::string _locality;
    std::string _state;
    std::string _country;
};
