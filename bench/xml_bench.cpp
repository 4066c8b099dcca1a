// XML parse throughput of the document model against raw Expat in the same
// namespace mode with empty handlers, on the same documents: a mail client's
// autodiscover request and a 1 MB document of nested elements with
// attributes, namespaces and text. The ratio is the cost of the tree.

#include "common/Xml.h"

#include <expat.h>

#include <benchmark/benchmark.h>

#include <string>

namespace {

const std::string& request()
{
    // Built on the first call and kept until exit, so the returned reference stays valid through
    // every pass of a benchmark.
    static const std::string doc =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
        "<Autodiscover xmlns=\"http://schemas.microsoft.com/exchange/autodiscover/outlook/requestschema/2006\">\n"
        "  <Request>\n"
        "    <EMailAddress>info@example.com</EMailAddress>\n"
        "    <AcceptableResponseSchema>"
        "http://schemas.microsoft.com/exchange/autodiscover/outlook/responseschema/2006a</AcceptableResponseSchema>\n"
        "  </Request>\n"
        "</Autodiscover>";
    return doc;
}

const std::string& megabyte()
{
    static const std::string doc = [] {
        std::string d = "<?xml version=\"1.0\"?>\n<m:root xmlns:m=\"urn:example:mail\" xmlns=\"urn:example:default\">\n";
        // The size is checked before each account, so the last account is always whole and the
        // text ends a little past 1048576 bytes, with the closing root tag on top. Pass i = 3
        // writes id 3, server imap3, user3 and a quota of 111.
        for (int i = 0; d.size() < (1u << 20); ++i) {
            d += "  <m:account id=\"" + std::to_string(i) + "\" kind=\"imap\">\n";
            d += "    <server port=\"993\" tls=\"yes\">imap" + std::to_string(i) + ".example.com</server>\n";
            d += "    <user>user" + std::to_string(i) + "@example.com &amp; friends</user>\n";
            d += "    <m:quota used=\"" + std::to_string(i * 37) + "\"/>\n";
            d += "  </m:account>\n";
        }
        d += "</m:root>\n";
        return d;
    }();
    return doc;
}

// Registered although they do nothing, so that Expat still has to prepare names, attributes and
// text and make the calls.
void onStart(void*, const XML_Char*, const XML_Char**) {}
void onEnd(void*, const XML_Char*) {}
void onText(void*, const XML_Char*, int) {}

void rawExpat(benchmark::State& state, const std::string& doc)
{
    for (auto _ : state) {
        // A parser that has seen its final buffer takes no second document without a reset, so
        // each pass creates and frees its own, and both count in the measured time.
        XML_Parser p = XML_ParserCreateNS(nullptr, ':');
        XML_SetElementHandler(p, onStart, onEnd);
        XML_SetCharacterDataHandler(p, onText);
        // The last argument marks the buffer as the end of the document, so an element left open
        // is an error too.
        if (XML_Parse(p, doc.data(), static_cast<int>(doc.size()), 1) != XML_STATUS_OK)
            state.SkipWithError("raw parse failed");
        XML_ParserFree(p);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}

void model(benchmark::State& state, const std::string& doc)
{
    for (auto _ : state) {
        Xml xml(doc);
        // Using the root keeps the optimizer from dropping the result as unused.
        benchmark::DoNotOptimize(xml.getRoot());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}

// The document is built while the argument is evaluated, before the timed loop starts.
void BM_RawExpatRequest(benchmark::State& s) { rawExpat(s, request()); }
void BM_XmlRequest(benchmark::State& s) { model(s, request()); }
void BM_RawExpatMegabyte(benchmark::State& s) { rawExpat(s, megabyte()); }
void BM_XmlMegabyte(benchmark::State& s) { model(s, megabyte()); }

} // namespace

BENCHMARK(BM_RawExpatRequest);
BENCHMARK(BM_XmlRequest);
BENCHMARK(BM_RawExpatMegabyte)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_XmlMegabyte)->Unit(benchmark::kMillisecond);
