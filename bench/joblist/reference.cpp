// The yardstick for the job list files: pugixml loads a list into plain records and writes it
// back, nothing else. Prints "load_ms write_ms peak_kib" for the file given.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <pugixml.hpp>
#include <unistd.h>

struct Row {
    std::string id, localFile, title, sn, message;
    std::string createTime, uploadTime, printTime;
    int status = 0, size = 0, port = 0, netType = 0, resultCode = 0, orderStatus = 0;
};

static double Ms(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
}

static long PeakKib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s LIST.xml OUT.xml\n", argv[0]);
        return 2;
    }
    auto start = std::chrono::steady_clock::now();
    std::vector<Row> rows;
    {
        pugi::xml_document doc;
        // A missing or malformed file ends the run with 1 and prints nothing.
        if (!doc.load_file(argv[1]))
            return 1;
        // A missing DATAPACKET or ROWDATA element gives an empty node, so the loop runs zero
        // times. A missing attribute reads as an empty string or 0.
        for (pugi::xml_node r : doc.child("DATAPACKET").child("ROWDATA").children("ROW")) {
            Row x;
            x.id = r.attribute("ID").value();
            x.status = r.attribute("Status").as_int();
            x.localFile = r.attribute("LocalFile").value();
            x.createTime = r.attribute("CreateTime").value();
            x.title = r.attribute("Title").value();
            x.size = r.attribute("Size").as_int();
            x.port = r.attribute("SrcLocalPort").as_int();
            x.sn = r.attribute("PrinterSN").value();
            x.netType = r.attribute("PrinterNetType").as_int();
            x.uploadTime = r.attribute("UploadTime").value();
            x.printTime = r.attribute("print_time").value();
            x.resultCode = r.attribute("result_code").as_int();
            x.message = r.attribute("result_msg").value();
            x.orderStatus = r.attribute("order_status").as_int();
            rows.push_back(std::move(x));
        }
    }
    const double loadMs = Ms(start);

    start = std::chrono::steady_clock::now();
    pugi::xml_document out;
    pugi::xml_node rowdata = out.append_child("DATAPACKET").append_child("ROWDATA");
    for (const Row& x : rows) {
        pugi::xml_node r = rowdata.append_child("ROW");
        // The fourteen attributes are written in the order they were read. Numbers go back to text
        // through std::to_string, and date-times are copied back unchanged.
        const std::pair<const char*, std::string> texts[] = {{"ID", x.id},
                                                             {"Status", std::to_string(x.status)},
                                                             {"LocalFile", x.localFile},
                                                             {"CreateTime", x.createTime},
                                                             {"Title", x.title},
                                                             {"Size", std::to_string(x.size)},
                                                             {"SrcLocalPort", std::to_string(x.port)},
                                                             {"PrinterSN", x.sn},
                                                             {"PrinterNetType", std::to_string(x.netType)},
                                                             {"UploadTime", x.uploadTime},
                                                             {"print_time", x.printTime},
                                                             {"result_code", std::to_string(x.resultCode)},
                                                             {"result_msg", x.message},
                                                             {"order_status", std::to_string(x.orderStatus)}};
        for (const auto& [name, value] : texts)
            r.append_attribute(name) = value.c_str();
    }
    // format_raw with an empty indent writes the tree with no line breaks or indentation.
    if (!out.save_file(argv[2], "", pugi::format_raw))
        return 1;
    // The fsync puts the flush to disk inside write_ms, so the figure is comparable to a save that
    // reaches the disk.
    const int fd = ::open(argv[2], O_RDONLY);
    ::fsync(fd);
    ::close(fd);
    // write_ms runs from building the output tree through the fsync. peak_kib is the high-water
    // mark of the whole process, which covers both phases.
    std::printf("%.1f %.1f %ld\n", loadMs, Ms(start), PeakKib());
    return 0;
}
