/*
 * Plays one hop of a multi-hop tunnel on an io_context, answering control logins and carrying TCP,
 * UDP and ICMP flows, with options that make it misbehave on purpose. A control peer decodes
 * frames, checks the login and, when a next address is set, opens a connection to the next hop and
 * hands its pushes back up. A data flow starts with a connect record; the node then either relays
 * to the next hop or, as the last node, talks to the real target. Handlers hold a shared pointer
 * to their peer or flow and test a shared alive flag before they touch the node, so stop() can run
 * while completions are still queued.
 */
#include "testbed/hop-node/hopNode.h"

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/icmp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <chrono>
#include <cstring>
#include <iostream>

#include "daemon/multi_hop_session/hopDataHeader.h"
#include "daemon/multi_hop_session/hopUdpHeader.h"
#include "daemon/multi_hop_session/multiLinkUdpHeader.h"
#include "daemon/proto/controlChannel.pb.h"
#include "daemon/proto/dataChannel.pb.h"
#include "daemon/proto/pushChannel.pb.h"
#include "daemon/session/tunnelWire.h"

namespace zvproxy::hopnode {

using boost::asio::ip::tcp;
using boost::asio::ip::udp;
using Bytes = std::vector<uint8_t>;

namespace {

// Serialized messages are binary, so the copy goes by iterators and keeps zero bytes.
Bytes bytesOf(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

std::string serialized(const google::protobuf::MessageLite& message) {
    return message.SerializeAsString();
}

// Builds the reply to a connect record, for TCP and UDP flows alike. It is framed the same way as
// the record it answers, which is why a relaying node can gather it with the same RecordGatherer.
Bytes dataAnswer(bool accept) {
    DataChannelProtocol::DataAck ack;
    ack.mutable_error()->set_code(accept ? DataChannelProtocol::SEC_SUCCESS
                                         : DataChannelProtocol::SEC_INVALID_ARGUMENT);
    ack.mutable_error()->set_msg(accept ? "ok" : "refused");
    const std::string body = serialized(ack);
    return encodeHopConnectRecord(bytesOf(body));
}

// Gathers a hop data header and its message from a stream.
struct RecordGatherer {
    Bytes bytes;
    // The length of the whole record once it is there, 0 while incomplete,
    // -1 when the bytes are no record.
    int64_t complete() const {
        // The buffer may already hold bytes beyond the record. The returned size tells the caller
        // where the record ends and flow data begins: with a body length of 20 it is kSize + 20,
        // however much has been gathered.
        const auto parsed = HopDataHeader::parse(bytes);
        if (parsed.status == HopDataHeader::ParseStatus::kOk) {
            return static_cast<int64_t>(HopDataHeader::kSize + parsed.header.length);
        }
        return parsed.status == HopDataHeader::ParseStatus::kBadMagic ? -1 : 0;
    }
};

// The node's resolver, "ip:port"; an empty endpoint when none is set.
udp::endpoint resolverOf(const std::string& text) {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos) {
        return {};
    }
    boost::system::error_code error;
    const auto address = boost::asio::ip::make_address(text.substr(0, colon), error);
    uint16_t port = 0;
    const char* end = text.data() + text.size();
    const auto parsed = std::from_chars(text.data() + colon + 1, end, port);
    // The pointer test rejects trailing text such as "53x", and from_chars itself reports a number
    // that does not fit 16 bits, such as 70000, or a missing one. The empty endpoint returned then
    // has port 0, which callers can test for.
    if (error || parsed.ec != std::errc() || parsed.ptr != end) {
        return {};
    }
    return udp::endpoint(address, port);
}

constexpr uint32_t kLoopback = 0x7F000001;
constexpr uint16_t kDnsPort = 53;

}  // namespace

// ---- control ----

struct HopNode::ControlPeer : std::enable_shared_from_this<ControlPeer> {
    // One login connection from the engine or from the hop before. The peer stays alive through
    // the node's set and through the handlers that capture it, so it must be created as a shared
    // pointer.
    HopNode& node;
    // Must stay declared after node, because its initializer reads node. It shares the flag itself
    // and not its value, so a handler that runs after the node is gone can still test it without
    // touching node.
    std::shared_ptr<bool> alive = node.m_alive;  // false once the node stopped
    tcp::socket up;
    std::unique_ptr<tcp::socket> down;
    // One reader per direction, since a frame may arrive in pieces and the two streams must not
    // mix their leftovers.
    HopFrameReader upReader;
    HopFrameReader downReader;
    std::array<uint8_t, 4096> upBuffer{};
    std::array<uint8_t, 4096> downBuffer{};
    std::string connectId;
    bool loggedIn = false;
    Bytes pending;  // coalesced frames
    Bytes splitTail;
    bool splitPending = false;

    ControlPeer(HopNode& owner, tcp::socket socket) : node(owner), up(std::move(socket)) {}

    // Closing makes the outstanding reads complete with an error, which ends their loops.
    // Repeating the call is harmless because errors are ignored.
    void close() {
        boost::system::error_code ignored;
        up.close(ignored);
        if (down) {
            down->close(ignored);
        }
    }

    // Frames for the engine pass through here so that the options can change how they are cut into
    // writes. Coalescing is tested first and wins when both options are set; with neither, the
    // frame goes out at once.
    void writeUp(const Bytes& frame) {
        if (node.m_options.coalesceFrames) {
            pending.insert(pending.end(), frame.begin(), frame.end());
            return;
        }
        if (node.m_options.splitFrames && frame.size() > 1) {
            // Half of the frame now, the rest (with whatever follows it) a
            // little later, so the engine sees the frame across two reads.
            if (splitPending) {
                // A first half is already out, so this frame has to queue behind the missing
                // second half; writing it now would land it in the middle of the other frame.
                splitTail.insert(splitTail.end(), frame.begin(), frame.end());
                return;
            }
            // A frame of 9 bytes sends 4 now and keeps 5. If another frame of 10 bytes comes
            // within the 30 ms, the timer sends 15 bytes together.
            const size_t half = frame.size() / 2;
            boost::system::error_code error;
            boost::asio::write(up, boost::asio::buffer(frame.data(), half), error);
            splitTail.assign(frame.begin() + static_cast<std::ptrdiff_t>(half), frame.end());
            splitPending = true;
            auto timer =
                std::make_shared<boost::asio::steady_timer>(node.m_io, std::chrono::milliseconds(30));
            // The handler captures the timer as well as the peer; without that the timer would be
            // destroyed at the end of this call and the wait cancelled.
            timer->async_wait([self = shared_from_this(), timer](const boost::system::error_code&) {
                if (!*self->alive) {
                    return;
                }
                boost::system::error_code ignored;
                boost::asio::write(self->up, boost::asio::buffer(self->splitTail), ignored);
                self->splitTail.clear();
                self->splitPending = false;
            });
            return;
        }
        boost::system::error_code error;
        boost::asio::write(up, boost::asio::buffer(frame), error);
    }

    // Sends what coalescing has gathered as one write. Without that option pending stays empty and
    // the call does nothing, so callers need not check the option.
    void flushUp() {
        if (pending.empty()) {
            return;
        }
        Bytes all;
        all.swap(pending);
        boost::system::error_code error;
        boost::asio::write(up, boost::asio::buffer(all), error);
    }

    void sendSealed(uint8_t type, const google::protobuf::MessageLite& message) {
        const std::string plain = serialized(message);
        // A copy, so that the wrong-key option spoils this one reply and leaves the node's own
        // keys able to open what comes in.
        HopChannelKeys keys = node.m_options.keys;
        if (node.m_options.wrongReplyKey) {
            keys.key[0] ^= 0x5A;
        }
        auto frame = sealHopFrame(keys, type, bytesOf(plain));
        if (frame) {
            writeUp(frame->encode());
        }
    }

    // Names the login by connectId, so it makes sense only after answerConnect has set that.
    void pushUp(ControlChannelProtocol::PushType type, ControlChannelProtocol::PushEvent event) {
        ControlChannelProtocol::Push push;
        push.set_type(type);
        push.set_connect_id(connectId);
        push.set_src_node_id(node.m_options.nodeId);
        push.set_event(event);
        sendSealed(HopControlFrame::kPush, push);
    }

    // Reads one chunk, handles the frames it completes, then starts the next read. Only one read
    // is outstanding, so upBuffer is free to be reused.
    void readUp() {
        up.async_read_some(
            boost::asio::buffer(upBuffer),
            [self = shared_from_this()](const boost::system::error_code& error, std::size_t n) {
                if (!*self->alive) {
                    return;
                }
                if (error) {
                    // The captured pointer keeps the peer alive until this handler returns, even
                    // though the set has just let go of it.
                    self->node.m_peers.erase(self);
                    self->close();
                    return;
                }
                self->upReader.append({self->upBuffer.data(), n});
                self->handleUp();
                self->readUp();
            });
    }

    // Carries the next hop's frames back to the engine. The loop ends by itself when the
    // connection closes, for instance after a stop notice.
    void readDown() {
        if (!down) {
            return;
        }
        down->async_read_some(
            boost::asio::buffer(downBuffer),
            [self = shared_from_this()](const boost::system::error_code& error, std::size_t n) {
                if (!*self->alive) {
                    return;
                }
                if (error) {
                    return;
                }
                self->downReader.append({self->downBuffer.data(), n});
                // One read can complete several frames, so the reader is drained before reading
                // on.
                for (;;) {
                    auto next = self->downReader.next();
                    if (next.status != HopFrameReader::Status::kFrame) {
                        break;
                    }
                    // Pushes of the hops behind come up unchanged;
                    // a refusal is handed up as it is.
                    if (next.frame.type == HopControlFrame::kPush) {
                        self->writeUp(next.frame.encode());
                    } else if (next.frame.type == HopControlFrame::kConnectAck) {
                        // A successful ack from the next hop is dropped, because this node answers
                        // the login itself and the engine would otherwise get two. The frame is
                        // opened just to see its status; a refusal goes up in its original sealed
                        // form.
                        auto plain = openHopFrame(self->node.m_options.keys, next.frame);
                        ControlChannelProtocol::ConnectAck ack;
                        if (plain && ack.ParseFromArray(plain->data(), static_cast<int>(plain->size())) &&
                            ack.status() == ControlChannelProtocol::CONN_FAILED) {
                            self->writeUp(next.frame.encode());
                        }
                    }
                }
                // Needed here because these frames did not come through handleUp, which does its
                // own flush.
                self->flushUp();
                self->readDown();
            });
    }

    // Acts on the complete frames in the reader and returns when the rest is still partial,
    // leaving that rest for the next read.
    void handleUp() {
        for (;;) {
            auto next = upReader.next();
            if (next.status == HopFrameReader::Status::kError) {
                std::cerr << "hop-node " << node.m_options.nodeId << ": " << next.error << "\n";
                return;
            }
            if (next.status != HopFrameReader::Status::kFrame) {
                return;
            }
            switch (next.frame.type) {
                case HopControlFrame::kConnect:
                    onConnect(next.frame);
                    break;
                case HopControlFrame::kHeartbeat:
                    // Counted before the option is looked at, so the count shows heartbeats
                    // received, whether or not they were acknowledged.
                    ++node.m_heartbeats;
                    if (!node.m_options.withholdHeartbeatAck) {
                        HopControlFrame ack;
                        ack.type = HopControlFrame::kHeartbeatAck;
                        writeUp(ack.encode());
                    }
                    break;
                case HopControlFrame::kStopNotice:
                    ++node.m_stopNotices;
                    if (down) {
                        boost::system::error_code ignored;
                        // Drops the link to the next hop alone; the connection to the sender of
                        // the notice stays open until that side closes it.
                        down->close(ignored);
                    }
                    break;
                default:
                    break;
            }
            // Flushing after each incoming frame sets how far coalescing reaches: the ack and the
            // success push that answer one Connect leave in the same write.
            flushUp();
        }
    }

    void onConnect(const HopControlFrame& frame) {
        // A Connect that cannot be opened or parsed gets a line in the log and no reply, so the
        // sender sees silence rather than a refusal.
        auto plain = openHopFrame(node.m_options.keys, frame);
        ControlChannelProtocol::Connect connect;
        if (!plain || !connect.ParseFromArray(plain->data(), static_cast<int>(plain->size()))) {
            std::cerr << "hop-node " << node.m_options.nodeId << ": undecodable Connect\n";
            return;
        }
        // Read from the request itself and not from earlier state, so a reconnect is recognised on
        // a fresh connection too.
        const bool reconnect = connect.status() == ControlChannelProtocol::CONN_RECONNECT_REQUEST;
        if (reconnect) {
            ++node.m_reconnectLogins;
        }
        if (reconnect && node.m_options.reconnectAnswerDelayMs > 0) {
            // A slow chain: the answer to a reconnect comes after a while,
            // on this connection if it is still open.
            auto timer = std::make_shared<boost::asio::steady_timer>(
                node.m_io, std::chrono::milliseconds(node.m_options.reconnectAnswerDelayMs));
            // The request is captured by copy because the caller's message is gone when the timer
            // fires. Waiting on a timer leaves the io_context free for other peers meanwhile.
            timer->async_wait([self = shared_from_this(), timer, connect](const boost::system::error_code&) {
                if (*self->alive) {
                    self->answerConnect(connect);
                }
            });
            return;
        }
        answerConnect(connect);
    }

    void answerConnect(const ControlChannelProtocol::Connect& connect) {
        // Both must match exactly. A refused login returns before anything is sent to the next hop
        // or counted as a login.
        const bool credentialsOk = connect.user_info().username() == node.m_options.username &&
                                   connect.user_info().password() == node.m_options.password;
        // Serves the notes alone; the answer does not depend on it.
        const std::string kind = connect.status() == ControlChannelProtocol::CONN_RECONNECT_REQUEST
                                     ? "reconnect"
                                 : connect.status() == ControlChannelProtocol::CONN_MIDDLE_REQUEST ? "relayed"
                                                                                                   : "first";
        ControlChannelProtocol::ConnectAck ack;
        if (node.m_options.refuseLogin || !credentialsOk) {
            node.note("login " + kind + " of " + connect.user_info().username() + " refused: " +
                      (node.m_options.refuseLogin                                  ? "refusing every login"
                       : connect.user_info().username() != node.m_options.username ? "unknown name"
                                                                                   : "wrong password"));
            ack.set_status(ControlChannelProtocol::CONN_FAILED);
            ack.mutable_error_message()->set_error_code(1);
            ack.mutable_error_message()->set_error_msg("login refused");
            sendSealed(HopControlFrame::kConnectAck, ack);
            return;
        }
        // A Connect that names a connect id joins that login: a reconnect, or
        // a multi-link child presenting its owner's id.
        connectId =
            !connect.connect_info().connect_id().empty()
                ? connect.connect_info().connect_id()
                : "hop-" + std::to_string(node.m_options.nodeId) + "-" + std::to_string(++node.m_connectSeq);
        // A fresh id is made of the node id and a running number, so node 2 with the counter at 3
        // gives "hop-2-3". An id that came with the request is stored unchanged.
        node.m_lastConnectId = connectId;
        if (!node.m_options.nextAddress.empty()) {
            // The login goes on to the next hop, whose pushes come back here.
            try {
                // The connect is synchronous and throws on failure. The catch below notes it and
                // goes on, so the engine still gets this node's success but no pushes from the
                // hops behind.
                down = std::make_unique<tcp::socket>(node.m_io);
                down->connect(tcp::endpoint(boost::asio::ip::make_address(node.m_options.nextAddress),
                                            node.m_options.nextControlPort));
                ControlChannelProtocol::Connect onward = connect;
                // Marks the copy as relayed, so that the next hop does not take it for a first
                // login or a reconnect.
                onward.set_status(ControlChannelProtocol::CONN_MIDDLE_REQUEST);
                const std::string body = serialized(onward);
                auto sealed = sealHopFrame(node.m_options.keys, HopControlFrame::kConnect, bytesOf(body));
                boost::asio::write(*down, boost::asio::buffer(sealed->encode()));
                // Forgets partial frames of an earlier next-hop connection, which would otherwise
                // be joined to the new stream.
                downReader.reset();
                readDown();
            } catch (const std::exception& e) {
                std::cerr << "hop-node " << node.m_options.nodeId << ": next hop unreachable: " << e.what()
                          << "\n";
                node.note("login " + kind + " " + connectId + ": next hop unreachable: " + e.what());
                // An empty pointer tells the rest of the code that there is no next hop: close()
                // skips it and the note at the end leaves out the onward part.
                down.reset();
            }
        }
        // Both oddities go out ahead of the real ack, so the receiver meets them while it is still
        // waiting for the login's answer.
        if (node.m_options.unknownFrameFirst) {
            HopControlFrame odd;
            odd.type = 9;
            odd.flags = 0;
            odd.payload = {1, 2, 3};
            writeUp(odd.encode());
        }
        if (node.m_options.garbledAckFirst) {
            auto garbled =
                sealHopFrame(node.m_options.keys, HopControlFrame::kConnectAck, Bytes{0x0A, 0x7F, 0x01});
            // This frame is sealed with the node's proper keys, so any trouble it causes lies in
            // the message inside and not in the sealing.
            writeUp(garbled->encode());
        }
        ack.set_status(ControlChannelProtocol::CONN_SUCCESS);
        ack.set_connect_id(connectId);
        auto* config = ack.mutable_config_info();
        // The port is read from the listening socket and not from the options, so it is right even
        // when the option is 0 and the system picked one.
        config->add_tcp_data_ports(node.tcpDataPort());
        // A non-zero option replaces the real UDP port in the ack without moving the socket, so
        // the engine can be pointed at some other port.
        config->add_udp_data_ports(node.m_options.advertisedUdpDataPort != 0
                                       ? node.m_options.advertisedUdpDataPort
                                       : node.udpDataPort());
        config->set_dns_masq_port(node.m_options.dnsMasqPort);
        config->set_tunnel_token("session-data");
        config->set_heartbeat_interval(node.m_options.heartbeatInterval);
        config->set_heartbeat_max_times(node.m_options.heartbeatMaxTimes);
        config->set_auth_token(node.m_options.authToken);
        sendSealed(HopControlFrame::kConnectAck, ack);
        // Follows the ack because the push names the connect id, which the engine learns from the
        // ack. Both go through writeUp, which keeps their order under coalescing and splitting.
        pushUp(ControlChannelProtocol::PUSH_NOTICE, ControlChannelProtocol::PE_CONNECT_SUCCESS);
        node.note("login " + kind + " of " + connect.user_info().username() + " ok, connect id " + connectId +
                  ", hops " + std::to_string(connect.node_list().nodes_size()) + ", pushed success of node " +
                  std::to_string(node.m_options.nodeId) + (down ? ", sent on to the next hop" : ""));
        // From here on forceOffline() will address this peer.
        loggedIn = true;
        ++node.m_logins;
    }
};

// ---- TCP data ----

struct HopNode::TcpFlow : std::enable_shared_from_this<TcpFlow> {
    // A flow runs through fixed stages: gather the connect record, connect down, settle the
    // answer, then start both pipes. A relaying node waits for the next hop's answer in between,
    // while the last node writes its own.
    HopNode& node;
    std::shared_ptr<bool> alive = node.m_alive;
    tcp::socket up;
    tcp::socket down;
    RecordGatherer record;
    RecordGatherer answer;
    std::array<uint8_t, 16384> upBuffer{};
    std::array<uint8_t, 16384> downBuffer{};
    DataChannelProtocol::DataOption option;
    // Taken from the record and used only when scramble is set.
    std::array<uint8_t, 8> key{};
    bool scramble = false;
    // Separate positions, because the two directions advance independently. Early bytes and the
    // pipe of the same direction share one variable, so the stream is not restarted between them.
    uint32_t upPos = 0;
    uint32_t downPos = 0;

    TcpFlow(HopNode& owner, tcp::socket socket) : node(owner), up(std::move(socket)), down(owner.m_io) {}

    // Closes both sides and takes the flow out of the node's set. Both pipes may get here; the
    // second call closes closed sockets and erases nothing. The calling handler still holds the
    // flow, so it survives the erase.
    void end() {
        boost::system::error_code ignored;
        up.close(ignored);
        down.close(ignored);
        node.m_tcp.erase(shared_from_this());
    }

    void readRecord() {
        up.async_read_some(
            boost::asio::buffer(upBuffer),
            [self = shared_from_this()](const boost::system::error_code& error, std::size_t n) {
                if (!*self->alive) {
                    return;
                }
                if (error) {
                    self->end();
                    return;
                }
                // The record can be spread over several reads, so chunks pile up until complete()
                // gives a size. Bytes behind the record stay in the same buffer for onRecord to
                // split off.
                self->record.bytes.insert(self->record.bytes.end(), self->upBuffer.data(),
                                          self->upBuffer.data() + n);
                const int64_t whole = self->record.complete();
                if (whole < 0) {
                    self->end();
                    return;
                }
                if (whole == 0) {
                    self->readRecord();
                    return;
                }
                self->onRecord(static_cast<size_t>(whole));
            });
    }

    // Expects record to hold at least whole bytes that parse as a complete record, which
    // readRecord has checked.
    void onRecord(size_t whole) {
        const auto parsed = HopDataHeader::parse(record.bytes);
        if (!option.ParseFromArray(parsed.body.data(), static_cast<int>(parsed.body.size())) ||
            node.m_options.refuseFlows) {
            node.note(std::string("tcp flow refused: ") +
                      (node.m_options.refuseFlows ? "refusing every flow" : "undecodable option"));
            // The refusal is written synchronously before end() closes the socket, so the other
            // side gets an answer and not just a closed connection.
            const Bytes refusal = dataAnswer(false);
            boost::system::error_code ignored;
            boost::asio::write(up, boost::asio::buffer(refusal), ignored);
            end();
            return;
        }
        ++node.m_tcpFlows;
        // The engine scrambles towards the first hop only.
        if (node.m_options.nodeId == 1 && option.scramble_key().size() == 8) {
            std::memcpy(key.data(), option.scramble_key().data(), 8);
            scramble = true;
        }
        // The engine may send data without waiting for the answer. If 100 bytes were gathered and
        // the record takes 60, the last 40 are early data and must reach the target ahead of
        // anything the pipe reads later.
        Bytes early(record.bytes.begin() + static_cast<std::ptrdiff_t>(whole), record.bytes.end());
        // Kept byte for byte for the next hop, which reads the same option from it.
        const Bytes recordBytes(record.bytes.begin(),
                                record.bytes.begin() + static_cast<std::ptrdiff_t>(whole));
        tcp::endpoint target;
        const bool relay = !node.m_options.nextAddress.empty();
        // make_address throws on text that is no address. Here that becomes a refusal of this flow
        // instead of an exception leaving the handler.
        try {
            target = relay ? tcp::endpoint(boost::asio::ip::make_address(node.m_options.nextAddress),
                                           node.m_options.nextTcpDataPort)
                           : tcp::endpoint(boost::asio::ip::make_address(option.dst_ip()),
                                           static_cast<uint16_t>(option.dst_port()));
        } catch (const std::exception&) {
            const Bytes refusal = dataAnswer(false);
            boost::system::error_code ignored;
            boost::asio::write(up, boost::asio::buffer(refusal), ignored);
            end();
            return;
        }
        down.async_connect(target, [self = shared_from_this(), relay, recordBytes,
                                    early](const boost::system::error_code& error) mutable {
            if (!*self->alive) {
                return;
            }
            boost::system::error_code ignored;
            // Noted before the error is looked at, so failed connects are recorded along with
            // successful ones.
            self->node.note("tcp flow " + self->option.connect_id() + " to " + self->option.dst_ip() + ":" +
                            std::to_string(self->option.dst_port()) + (relay ? " via the next hop" : "") +
                            (error ? ": " + error.message() : ": connected"));
            if (error) {
                const Bytes refusal = dataAnswer(false);
                boost::asio::write(self->up, boost::asio::buffer(refusal), ignored);
                self->end();
                return;
            }
            if (relay) {
                boost::asio::write(self->down, boost::asio::buffer(recordBytes), ignored);
                // Held back until the next hop has answered. Early data then follows the record
                // through startPipes, in the order the engine sent it.
                self->pendingEarly = std::move(early);
                self->readAnswer();
                return;
            }
            const Bytes accept = dataAnswer(true);
            // Written before the pipes start, and without scrambling, so the engine reads a plain
            // record first and flow data after it.
            boost::asio::write(self->up, boost::asio::buffer(accept), ignored);
            self->startPipes(std::move(early));
        });
    }

    Bytes pendingEarly;

    // Gathers the next hop's answer as readRecord gathers the request. It borrows downBuffer,
    // which is free because the downward pipe has not started yet.
    void readAnswer() {
        down.async_read_some(
            boost::asio::buffer(downBuffer),
            [self = shared_from_this()](const boost::system::error_code& error, std::size_t n) {
                if (!*self->alive) {
                    return;
                }
                if (error) {
                    self->end();
                    return;
                }
                self->answer.bytes.insert(self->answer.bytes.end(), self->downBuffer.data(),
                                          self->downBuffer.data() + n);
                const int64_t whole = self->answer.complete();
                if (whole < 0) {
                    self->end();
                    return;
                }
                if (whole == 0) {
                    self->readAnswer();
                    return;
                }
                // The answer goes up unscrambled, and the bytes after it as data.
                Bytes answerBytes(self->answer.bytes.begin(), self->answer.bytes.begin() + whole);
                // A server can speak at once, so its first bytes may arrive together with the
                // answer. With 50 bytes gathered and an answer of 30, these are the last 20.
                Bytes after(self->answer.bytes.begin() + whole, self->answer.bytes.end());
                boost::system::error_code ignored;
                boost::asio::write(self->up, boost::asio::buffer(answerBytes), ignored);
                if (!after.empty()) {
                    self->toUp(after);
                }
                // Started for a refusal too, since the answer is passed on without being decoded.
                // The next hop then closes its side, and the downward pipe ends the flow.
                self->startPipes(std::move(self->pendingEarly));
            });
    }

    // Used for bytes that came in behind the next hop's answer, before the downward pipe runs. It
    // works on downPos, the position that pipe continues with.
    void toUp(Bytes& data) {
        if (scramble) {
            tunnelwire::scramble(data, key, downPos);
        }
        boost::system::error_code ignored;
        boost::asio::write(up, boost::asio::buffer(data), ignored);
    }

    // The counterpart for early data from the engine, using upPos.
    void toDown(Bytes& data) {
        if (scramble) {
            tunnelwire::scramble(data, key, upPos);
        }
        boost::system::error_code ignored;
        boost::asio::write(down, boost::asio::buffer(data), ignored);
    }

    void startPipes(Bytes early) {
        if (!early.empty()) {
            // Written synchronously before the upward pipe begins to read, otherwise later data
            // could overtake the early bytes.
            toDown(early);
        }
        pipe(true);
        pipe(false);
    }

    // Each direction reads its next chunk only once the last one is written:
    // a slow reader holds back its own flow, never the node's other flows,
    // its control sessions or its heartbeats.
    Bytes upData;
    // An asynchronous write refers to its buffer without copying it, so both chunks are members
    // that live as long as the flow; one for each direction lets the pipes run at the same time.
    Bytes downData;

    // Reads from one side, scrambles with that direction's position and writes
    // to the other. A client that stops sending half-closes the server side; a
    // server that stops, or any failed write, ends the flow.
    void pipe(bool upward) {
        // Each direction reads into its own buffer, so the two outstanding reads do not overwrite
        // one another.
        tcp::socket& from = upward ? up : down;
        auto& buffer = upward ? upBuffer : downBuffer;
        from.async_read_some(boost::asio::buffer(buffer), [self = shared_from_this(), upward](
                                                              const boost::system::error_code& error,
                                                              std::size_t n) {
            if (!*self->alive) {
                return;
            }
            if (error) {
                if (upward) {
                    boost::system::error_code ignored;
                    // Passes the end of sending on and stops just this direction. The other pipe
                    // keeps running, so a client that finishes its request early still gets the
                    // whole reply.
                    self->down.shutdown(tcp::socket::shutdown_send, ignored);
                } else {
                    self->end();
                }
                return;
            }
            auto& source = upward ? self->upBuffer : self->downBuffer;
            Bytes& data = upward ? self->upData : self->downData;
            data.assign(source.data(), source.data() + n);
            if (self->scramble) {
                tunnelwire::scramble(data, self->key, upward ? self->upPos : self->downPos);
            }
            tcp::socket& to = upward ? self->down : self->up;
            boost::asio::async_write(to, boost::asio::buffer(data),
                                     [self, upward](const boost::system::error_code& written, std::size_t) {
                                         // Tested again because stop() may have run between the
                                         // read and the end of the write.
                                         if (!*self->alive) {
                                             return;
                                         }
                                         if (written) {
                                             self->end();
                                             return;
                                         }
                                         // The next read starts here, after the write, at which
                                         // point the buffer and the chunk may be overwritten.
                                         self->pipe(upward);
                                     });
        });
    }
};

// ---- multi-link flows (last node) ----

// One flow that reaches the last node over several links: every link's
// copy of a datagram carries the same sequence number, the first one goes on
// to the server and the others are dropped; each reply is framed once and
// sent back on every link.
struct HopNode::LinkedFlow : std::enable_shared_from_this<LinkedFlow> {
    // Shared by the UdpFlows of its links, which hand their datagrams to onUpstream. One socket
    // towards the server serves them together, so the server sees a single client.
    HopNode& node;
    std::shared_ptr<bool> alive = node.m_alive;
    bool icmp = false;
    uint16_t mtu = 1400;
    std::vector<udp::endpoint> peers;
    // One reader for the flow and not one per link: repeats can be recognised only where the
    // copies from different links meet.
    MultiLinkUdpReader reader;
    std::atomic<uint32_t> sequence{0};
    std::atomic<uint8_t> ids{0};
    uint32_t replies = 0;
    std::unique_ptr<udp::socket> out;
    std::unique_ptr<boost::asio::ip::icmp::socket> ping;
    std::array<uint8_t, 65536> buffer{};
    udp::endpoint from;
    boost::asio::ip::icmp::endpoint pingFrom;

    explicit LinkedFlow(HopNode& owner) : node(owner) {}

    // Called once, with the option of the first link to arrive; links that join later do not
    // change the mtu or the kind of socket. An mtu of 0 means none was given and becomes 1400.
    void open(const DataChannelProtocol::DataOption& option) {
        icmp = option.is_icmp();
        mtu = option.mtu() != 0 ? static_cast<uint16_t>(option.mtu()) : 1400;
        if (icmp) {
            // A raw socket, which needs special rights on Linux. Without them the constructor
            // throws, and receiveUdp() catches that.
            ping = std::make_unique<boost::asio::ip::icmp::socket>(node.m_io, boost::asio::ip::icmp::v4());
            readPing();
        } else {
            out = std::make_unique<udp::socket>(node.m_io, udp::v4());
            readOut();
        }
    }

    void addPeer(const udp::endpoint& peer) {
        // A link listed twice would get two copies of each reply.
        if (std::find(peers.begin(), peers.end(), peer) == peers.end()) {
            peers.push_back(peer);
        }
    }

    void onUpstream(std::span<const uint8_t> datagram) {
        const auto result = reader.read(datagram);
        if (result.kind == MultiLinkUdpReader::Kind::kRepeated) {
            // Counts the copies that lost the race. With two links that both deliver, one datagram
            // adds one payload and one repeat.
            ++node.m_linkedRepeats;
            return;
        }
        if (result.kind != MultiLinkUdpReader::Kind::kPayload) {
            return;
        }
        ++node.m_linkedPayloads;
        boost::system::error_code ignored;
        const auto address = boost::asio::ip::address_v4(result.header.ipv4HostOrder());
        if (ping) {
            ping->send_to(boost::asio::buffer(result.payload), boost::asio::ip::icmp::endpoint(address, 0), 0,
                          ignored);
        } else if (out) {
            udp::endpoint target(address, result.header.port);
            // A linked flow's DNS asks the node itself (port 53 on its own
            // loopback), which here is the resolver the node is given.
            if (result.header.ipv4HostOrder() == kLoopback && result.header.port == kDnsPort) {
                // If the text gives no usable resolver, the port is 0 and the query goes to the
                // loopback address as written.
                const udp::endpoint resolver = resolverOf(node.m_options.dnsServer);
                if (resolver.port() != 0) {
                    target = resolver;
                    // Remembered so that readOut() can recognise the answer and label it as coming
                    // from the address the client asked.
                    dnsServer = resolver;
                }
            }
            out->send_to(boost::asio::buffer(result.payload), target, 0, ignored);
        }
    }

    udp::endpoint dnsServer;

    void reply(std::span<const uint8_t> payload, uint16_t port, uint32_t address) {
        const uint32_t restartAfter = node.m_options.restartReplySequenceAfter;
        // With the option at 3, the first three replies leave the sequence alone and the fourth
        // sets it back to 0 before framing. The counter goes on rising, so the reset does not come
        // again with the next reply.
        if (restartAfter != 0 && replies++ == restartAfter) {
            sequence = 0;
        }
        // Framing happens once, and the callback sends the same finished bytes to each link.
        // Framing per link would give the copies different sequence numbers, and the receiver
        // could not match them.
        frameMultiLinkDatagrams(
            payload, port, address, mtu, sequence, ids, [this](std::span<const uint8_t> d) {
                for (const auto& peer : peers) {
                    boost::system::error_code ignored;
                    // Goes out through the node's own data socket, so the reply comes from the
                    // address the link sent to.
                    node.m_udp->send_to(boost::asio::buffer(d.data(), d.size()), peer, 0, ignored);
                }
                return true;
            });
    }

    void close() {
        boost::system::error_code ignored;
        if (out) {
            out->close(ignored);
        }
        if (ping) {
            ping->close(ignored);
        }
    }

    void readOut() {
        out->async_receive_from(
            boost::asio::buffer(buffer), from,
            [self = shared_from_this()](const boost::system::error_code& error, std::size_t n) {
                if (!*self->alive || error) {
                    return;
                }
                const bool dns = self->dnsServer.port() != 0 && self->from == self->dnsServer;
                self->reply({self->buffer.data(), n}, dns ? kDnsPort : self->from.port(),
                            dns ? kLoopback : self->from.address().to_v4().to_uint());
                self->readOut();
            });
    }

    void readPing() {
        ping->async_receive_from(
            boost::asio::buffer(buffer), pingFrom,
            [self = shared_from_this()](const boost::system::error_code& error, std::size_t n) {
                if (!*self->alive || error) {
                    return;
                }
                // The low four bits of the first byte give the IP header length in 32-bit words:
                // 0x45 gives 5, so 20 bytes.
                const size_t ipHeader = n > 0 ? static_cast<size_t>(self->buffer[0] & 0x0F) * 4 : 0;
                // Type 0 is an echo reply; other ICMP messages that the raw socket sees are
                // skipped. With a 20-byte header the packet must be longer than 28 bytes, so it
                // needs at least one byte behind the ICMP header.
                if (n > ipHeader + 8 && self->buffer[ipHeader] == 0) {
                    self->reply({self->buffer.data() + ipHeader, n - ipHeader}, 0,
                                self->pingFrom.address().to_v4().to_uint());
                }
                self->readPing();
            });
    }
};

// Finds the flow by connect id and client session id together, so links that share both meet in
// one LinkedFlow whatever address they come from.
std::shared_ptr<HopNode::LinkedFlow> HopNode::joinLinked(const DataChannelProtocol::DataOption& option,
                                                         const udp::endpoint& peer) {
    auto& linked = m_linked[{option.connect_id(), option.client_session_id()}];
    if (!linked) {
        // The map lookup has just made an empty entry for a new pair, and the first link fills and
        // opens it. Later links simply add their address.
        linked = std::make_shared<LinkedFlow>(*this);
        linked->open(option);
    }
    linked->addPeer(peer);
    ++m_linkedJoins;
    return linked;
}

// ---- UDP and ICMP data ----

struct HopNode::UdpFlow : std::enable_shared_from_this<UdpFlow> {
    // One flow exists per sender endpoint. Its first accepted connect record fixes its role:
    // relay, link of a linked flow, ICMP or plain UDP. Exactly the member for that role is filled,
    // and later datagrams are steered by which one is set.
    HopNode& node;
    std::shared_ptr<bool> alive = node.m_alive;
    udp::endpoint peer;
    DataChannelProtocol::DataOption option;
    // Set by the first accepted connect record. Until then other datagrams from this sender are
    // dropped, as nothing says where they belong.
    bool haveOption = false;
    std::unique_ptr<udp::socket> next;                    // relaying node: to the next hop
    std::unique_ptr<udp::socket> out;                     // last node, UDP flows
    std::unique_ptr<boost::asio::ip::icmp::socket> ping;  // last node, ICMP flows
    HopUdpReader reader;
    std::atomic<uint8_t> ids{0};
    std::array<uint8_t, 65536> buffer{};
    std::shared_ptr<LinkedFlow> linked;  // last node, a flow of several links

    UdpFlow(HopNode& owner, udp::endpoint from) : node(owner), peer(std::move(from)) {}

    void toPeer(std::span<const uint8_t> datagram) {
        if (node.m_options.dropUdp) {
            return;  // a dead path carries nothing back either
        }
        boost::system::error_code ignored;
        node.m_udp->send_to(boost::asio::buffer(datagram.data(), datagram.size()), peer, 0, ignored);
    }

    // Wraps a server's payload in hop datagrams for the engine. The limit comes from the connect
    // record, with 1400 when it names none; a larger payload is left to the framing function,
    // which calls back per datagram.
    void reply(std::span<const uint8_t> payload, uint16_t port, uint32_t address) {
        const uint16_t mtu = option.mtu() != 0 ? static_cast<uint16_t>(option.mtu()) : 1400;
        frameHopDatagrams(payload, port, address, mtu, option.lock(), ids,
                          [this](std::span<const uint8_t> d) {
                              toPeer(d);
                              return true;
                          });
    }

    void onDatagram(std::span<const uint8_t> datagram) {
        if (!haveOption && HopDataHeader::looksLikeHeader(datagram)) {
            const auto parsed = HopDataHeader::parse(datagram);
            if (parsed.status != HopDataHeader::ParseStatus::kOk ||
                !option.ParseFromArray(parsed.body.data(), static_cast<int>(parsed.body.size())) ||
                node.m_options.refuseFlows) {
                node.note(std::string("udp flow refused: ") +
                          (node.m_options.refuseFlows ? "refusing every flow" : "undecodable option"));
                // haveOption stays false after a refusal, so the sender can try again from the
                // same endpoint.
                toPeer(dataAnswer(false));
                return;
            }
            haveOption = true;
            ++node.m_udpFlows;
            node.note(std::string(option.is_icmp() ? "icmp" : "udp") + " flow " + option.connect_id() +
                      " from " + peer.address().to_string() + ":" + std::to_string(peer.port()) +
                      (!node.m_options.nextAddress.empty() ? " via the next hop"
                       : option.client_session_id() != 0
                           ? ", link of linked flow " + std::to_string(option.client_session_id())
                           : ""));
            // A next address takes precedence over the session id, so a linked flow is joined at
            // the last node and merely passed through on the way.
            if (!node.m_options.nextAddress.empty()) {
                next = std::make_unique<udp::socket>(node.m_io, udp::v4());
                next->connect(udp::endpoint(boost::asio::ip::make_address(node.m_options.nextAddress),
                                            node.m_options.nextUdpDataPort));
                // No answer is sent here. The record falls through to the relay branch below and
                // goes to the next hop, whose answer comes back through readNext().
                readNext();
            } else if (option.client_session_id() != 0) {
                linked = node.joinLinked(option, peer);
                // Returning here keeps the connect record itself from being read as flow data.
                toPeer(dataAnswer(true));
                return;
            } else {
                toPeer(dataAnswer(true));
                if (option.is_icmp()) {
                    ping = std::make_unique<boost::asio::ip::icmp::socket>(node.m_io,
                                                                           boost::asio::ip::icmp::v4());
                    readPing();
                } else {
                    out = std::make_unique<udp::socket>(node.m_io, udp::v4());
                    readOut();
                }
            }
        }
        // A relaying node forwards datagrams unread, repeated connect records included, and leaves
        // the checking to the last node.
        if (next) {
            boost::system::error_code ignored;
            next->send(boost::asio::buffer(datagram.data(), datagram.size()), 0, ignored);
            return;
        }
        // A repeated connect record skips this branch and is answered below, so a link whose first
        // answer was lost still gets one.
        if (linked && !HopDataHeader::looksLikeHeader(datagram)) {
            linked->onUpstream(datagram);
            return;
        }
        if (!haveOption || HopDataHeader::looksLikeHeader(datagram)) {
            if (haveOption) {
                toPeer(dataAnswer(true));  // a repeated connect record
            }
            return;
        }
        // Only a result that carries a payload goes on to a server; anything else stops here
        // without a reply.
        const auto result = reader.read(datagram);
        if (result.kind != HopUdpReader::Kind::kPayload) {
            return;
        }
        const auto address = boost::asio::ip::address_v4(result.header.ipv4HostOrder());
        boost::system::error_code ignored;
        if (ping) {
            // ICMP has no ports, hence the 0. The payload is sent as the complete ICMP message,
            // since a raw socket adds just the IP header.
            ping->send_to(boost::asio::buffer(result.payload), boost::asio::ip::icmp::endpoint(address, 0), 0,
                          ignored);
            return;
        }
        std::span<const uint8_t> payload(result.payload);
        udp::endpoint target(address, result.header.port);
        // Queries for the advertised DNS port carry a prefix: a byte of 1, a length byte, then
        // that many bytes. The size is tested before each read, and a payload without this shape
        // goes to its stated target unchanged.
        if (node.m_options.dnsMasqPort != 0 && result.header.port == node.m_options.dnsMasqPort &&
            payload.size() >= 2 && payload[0] == 1 && payload.size() >= 2u + payload[1]) {
            // Strips the prefix, so a length byte of 5 removes 7 bytes and the resolver sees the
            // bare query.
            payload = payload.subspan(2u + payload[1]);
            target = resolverOf(node.m_options.dnsServer);
            dnsServer = target;
        }
        out->send_to(boost::asio::buffer(payload.data(), payload.size()), target, 0, ignored);
    }

    // The resolver this flow last used; readOut() compares senders with it to spot DNS answers.
    udp::endpoint dnsServer;

    // Passes the next hop's datagrams back unread, including its answer to the connect record.
    void readNext() {
        next->async_receive(
            boost::asio::buffer(buffer),
            [self = shared_from_this()](const boost::system::error_code& error, std::size_t n) {
                if (!*self->alive) {
                    return;
                }
                if (error) {
                    return;
                }
                self->toPeer({self->buffer.data(), n});
                self->readNext();
            });
    }

    // Filled in by the receive when it completes, so it has to be a member and not a local of
    // readOut().
    udp::endpoint from;
    void readOut() {
        out->async_receive_from(
            boost::asio::buffer(buffer), from,
            [self = shared_from_this()](const boost::system::error_code& error, std::size_t n) {
                if (!*self->alive) {
                    return;
                }
                if (error) {
                    return;
                }
                uint16_t port = self->from.port();
                uint32_t address = self->from.address().to_v4().to_uint();
                if (self->from == self->dnsServer) {
                    port = static_cast<uint16_t>(self->node.m_options.dnsMasqPort);
                    address = 0x7F000001;
                }
                self->reply({self->buffer.data(), n}, port, address);
                self->readOut();
            });
    }

    boost::asio::ip::icmp::endpoint pingFrom;
    void readPing() {
        ping->async_receive_from(
            boost::asio::buffer(buffer), pingFrom,
            [self = shared_from_this()](const boost::system::error_code& error, std::size_t n) {
                if (!*self->alive) {
                    return;
                }
                if (error) {
                    return;
                }
                // A raw socket hands over the IP header too.
                const size_t ipHeader = n > 0 ? static_cast<size_t>(self->buffer[0] & 0x0F) * 4 : 0;
                // Index ipHeader is the ICMP type. The reply handed on starts there, so the engine
                // gets the ICMP message without the IP header.
                if (n > ipHeader + 8 && self->buffer[ipHeader] == 0) {
                    self->reply({self->buffer.data() + ipHeader, n - ipHeader}, 0,
                                self->pingFrom.address().to_v4().to_uint());
                }
                self->readPing();
            });
    }
};

// ---- node ----

HopNode::HopNode(boost::asio::io_context& io, HopNodeOptions options)
    : m_io(io), m_options(std::move(options)), m_udpBuffer(65536) {}

// Handlers may still be queued when the node goes away; stop() marks the flag they share, so they
// return without using it.
HopNode::~HopNode() {
    stop();
}

// Opens the three sockets before the first accept or receive is started. A bad address or a port
// in use throws out of here. Ports given as 0 are picked by the system and can be asked for
// afterwards.
void HopNode::start() {
    const auto address = boost::asio::ip::make_address(m_options.listenAddress);
    m_control = std::make_unique<tcp::acceptor>(m_io, tcp::endpoint(address, m_options.controlPort), true);
    m_data = std::make_unique<tcp::acceptor>(m_io, tcp::endpoint(address, m_options.tcpDataPort), true);
    m_udp = std::make_unique<udp::socket>(m_io, udp::endpoint(address, m_options.udpDataPort));
    acceptControl();
    acceptData();
    receiveUdp();
}

void HopNode::stop() {
    // Completions still queued for this node's sockets find it stopped.
    *m_alive = false;
    // Old handlers keep the flag just set to false, while peers and flows made after another
    // start() take this new one.
    m_alive = std::make_shared<bool>(true);
    boost::system::error_code ignored;
    if (m_control) {
        m_control->close(ignored);
    }
    if (m_data) {
        m_data->close(ignored);
    }
    if (m_udp) {
        m_udp->close(ignored);
    }
    for (const auto& peer : m_peers) {
        // Closes without erasing, so the loop over the set stays valid; the clear follows.
        peer->close();
    }
    m_peers.clear();
    for (auto& [endpoint, flow] : m_udpPeers) {
        if (flow->next) {
            flow->next->close(ignored);
        }
        if (flow->out) {
            flow->out->close(ignored);
        }
        if (flow->ping) {
            flow->ping->close(ignored);
        }
    }
    m_udpPeers.clear();
    for (auto& [key, linked] : m_linked) {
        // The UDP flows above hold pointers to these but do not close them, so their sockets are
        // closed here, once per linked flow.
        linked->close();
    }
    m_linked.clear();
    // A copy, because end() erases the flow from m_tcp and would invalidate the iterator of a loop
    // over the set itself.
    auto flows = m_tcp;
    for (const auto& flow : flows) {
        flow->end();
    }
}

// Gives the port really bound, which matters when the option was 0. Like the two below, it returns
// 0 before start() has made the socket.
uint16_t HopNode::controlPort() const {
    return m_control ? m_control->local_endpoint().port() : 0;
}
uint16_t HopNode::tcpDataPort() const {
    return m_data ? m_data->local_endpoint().port() : 0;
}
uint16_t HopNode::udpDataPort() const {
    return m_udp ? m_udp->local_endpoint().port() : 0;
}

// Tells the logged-in peers to go offline but leaves their connections open; closing is up to the
// other side.
void HopNode::forceOffline() {
    for (const auto& peer : m_peers) {
        if (peer->loggedIn) {
            peer->pushUp(ControlChannelProtocol::PUSH_CONTROL, ControlChannelProtocol::PE_FORCE_OFFLINE);
            // This push does not answer an incoming frame, so without the flush it would sit in
            // pending when coalescing is on.
            peer->flushUp();
        }
    }
}

void HopNode::acceptControl() {
    m_control->async_accept([this](const boost::system::error_code& error, tcp::socket socket) {
        // Closing the acceptor in stop() ends the wait with an error. Returning before any member
        // is used matters, as the node may already be destroyed by then.
        if (error) {
            return;
        }
        auto peer = std::make_shared<ControlPeer>(*this, std::move(socket));
        // The set is what lets stop() and forceOffline() reach the peer.
        m_peers.insert(peer);
        peer->readUp();
        acceptControl();
    });
}

void HopNode::acceptData() {
    m_data->async_accept([this](const boost::system::error_code& error, tcp::socket socket) {
        if (error) {
            return;
        }
        auto flow = std::make_shared<TcpFlow>(*this, std::move(socket));
        // Inserted before the first read, so stop() can close a flow that has not sent its record
        // yet.
        m_tcp.insert(flow);
        flow->readRecord();
        acceptData();
    });
}

void HopNode::receiveUdp() {
    // The sender's address is written when the receive completes, so it lives in a shared pointer
    // that the handler holds.
    auto from = std::make_shared<udp::endpoint>();
    m_udp->async_receive_from(
        boost::asio::buffer(m_udpBuffer), *from,
        [this, from](const boost::system::error_code& error, std::size_t n) {
            // The abort is tested first: after stop() the short-circuit returns before m_udp is
            // looked at, which may be gone with the node.
            if (error == boost::asio::error::operation_aborted || !m_udp || !m_udp->is_open()) {
                return;
            }
            if (!error) {
                // Counted before the drop option, so the number shows what arrived even on a path
                // that plays dead.
                ++m_udpDatagrams;
                if (m_options.dropUdp) {
                    receiveUdp();
                    return;
                }
                // The lookup adds an empty entry for a sender not seen before. Flows stay in the
                // map until stop(), so a sender keeps its role for the node's lifetime.
                auto& flow = m_udpPeers[*from];
                if (!flow) {
                    flow = std::make_shared<UdpFlow>(*this, *from);
                }
                // Opening a flow can throw, for example on a raw ICMP socket without the rights
                // for it. Caught here, the failure costs one datagram and the receive loop goes
                // on.
                try {
                    flow->onDatagram({m_udpBuffer.data(), n});
                } catch (const std::exception& e) {
                    std::cerr << "hop-node " << m_options.nodeId << ": " << e.what() << "\n";
                }
            }
            // Started after the datagram has been handled, because receives share m_udpBuffer and
            // a flow reads straight from it. Errors other than an abort also come through here and
            // do not end the loop.
            receiveUdp();
        });
}

}  // namespace zvproxy::hopnode
