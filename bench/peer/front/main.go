// peer-front: a relay front on quic-go, for comparing relay clients in the
// benchmark. It speaks what the development front speaks to a launcher:
// the relay ALPNs over TLS 1.3 with a fresh self-signed certificate whose
// pin it prints, an auth frame on the first stream answered by a
// keep-alive, game datagrams as data frames, bulk frames on the control
// stream, and TCP relay streams echoed back. Any credential is accepted, as
// the development front accepts any.
//
// Game datagrams go to --game (a UDP server; one socket per flow and source
// port, so answers find their way back), or, without it, straight back.
//
// With --record FILE it appends a "connection" event per accepted connection,
// as the development front records them.
//
// Start lines on stdout, as the development front prints them:
//
//	pin <base64 SPKI pin>
//	listen <host:port>
//	knock <host:port>   (only with --knock-port 0 or more; knocks are read and dropped)
package main

import (
	"context"
	"crypto/ecdsa"
	"crypto/elliptic"
	"crypto/rand"
	"crypto/tls"
	"crypto/x509"
	"crypto/x509/pkix"
	"encoding/json"
	"flag"
	"fmt"
	"io"
	"math/big"
	"net"
	"os"
	"sync"
	"time"

	"github.com/lucas-clemente/quic-go"

	"tarnpeer/relay"
)

func main() {
	listen := flag.String("listen", "127.0.0.1:0", "QUIC address")
	knockPort := flag.Int("knock-port", 0, "UDP knock port (0: any free one, -1: none)")
	game := flag.String("game", "", "game server host:port (empty: echo game datagrams)")
	record := flag.String("record", "", "append a JSON line for every connection to this file")
	flag.Parse()

	cert, pin, err := selfSigned()
	if err != nil {
		fail(err)
	}
	var gameAddr *net.UDPAddr
	if *game != "" {
		if gameAddr, err = net.ResolveUDPAddr("udp", *game); err != nil {
			fail(err)
		}
	}
	tlsConf := &tls.Config{
		Certificates: []tls.Certificate{cert},
		NextProtos:   relay.ALPN,
		MinVersion:   tls.VersionTLS13,
	}
	qconf := &quic.Config{
		EnableDatagrams: true,
		MaxIdleTimeout:  30 * time.Second,
		KeepAlivePeriod: 15 * time.Second,
	}
	ln, err := quic.ListenAddr(*listen, tlsConf, qconf)
	if err != nil {
		fail(err)
	}
	fmt.Printf("pin %s\nlisten %s\n", pin, ln.Addr())
	if *knockPort >= 0 {
		host, _, _ := net.SplitHostPort(ln.Addr().String())
		k, err := net.ListenPacket("udp", net.JoinHostPort(host, fmt.Sprint(*knockPort)))
		if err != nil {
			fail(err)
		}
		fmt.Printf("knock %s\n", k.LocalAddr())
		go func() {
			b := make([]byte, 2048)
			for {
				if _, _, err := k.ReadFrom(b); err != nil {
					return
				}
			}
		}()
	}
	os.Stdout.Sync()
	rec, err := openRecord(*record)
	if err != nil {
		fail(err)
	}
	for {
		c, err := ln.Accept(context.Background())
		if err != nil {
			fail(err)
		}
		rec.connection(c.RemoteAddr())
		go serve(c, gameAddr)
	}
}

// recorder writes the development front's "connection" events (the only
// ones of its record this front keeps), so a bench counts the legs a client
// made the same way behind either front.
type recorder struct{ f *os.File }

func openRecord(path string) (recorder, error) {
	if path == "" {
		return recorder{}, nil
	}
	f, err := os.OpenFile(path, os.O_APPEND|os.O_CREATE|os.O_WRONLY, 0o600)
	return recorder{f}, err
}

func (r recorder) connection(from net.Addr) {
	if r.f == nil {
		return
	}
	line, _ := json.Marshal(map[string]any{"event": "connection", "from": from.String(), "at": time.Now().UnixMilli()})
	r.f.Write(append(line, '\n'))
}

func fail(err error) {
	fmt.Fprintln(os.Stderr, "peer-front:", err)
	os.Exit(1)
}

// selfSigned makes an ECDSA P-256 certificate for localhost and the loopback
// addresses, and its pin.
func selfSigned() (tls.Certificate, string, error) {
	key, err := ecdsa.GenerateKey(elliptic.P256(), rand.Reader)
	if err != nil {
		return tls.Certificate{}, "", err
	}
	tmpl := &x509.Certificate{
		SerialNumber: big.NewInt(time.Now().UnixNano()),
		Subject:      pkix.Name{CommonName: "localhost"},
		NotBefore:    time.Now().Add(-time.Hour),
		NotAfter:     time.Now().Add(24 * time.Hour),
		DNSNames:     []string{"localhost"},
		IPAddresses:  []net.IP{net.ParseIP("127.0.0.1"), net.ParseIP("::1")},
		KeyUsage:     x509.KeyUsageDigitalSignature,
		ExtKeyUsage:  []x509.ExtKeyUsage{x509.ExtKeyUsageServerAuth},
	}
	der, err := x509.CreateCertificate(rand.Reader, tmpl, tmpl, &key.PublicKey, key)
	if err != nil {
		return tls.Certificate{}, "", err
	}
	leaf, err := x509.ParseCertificate(der)
	if err != nil {
		return tls.Certificate{}, "", err
	}
	return tls.Certificate{Certificate: [][]byte{der}, PrivateKey: key, Leaf: leaf}, relay.Pin(leaf), nil
}

// leg is one launcher's connection.
type leg struct {
	conn quic.Connection
	game *net.UDPAddr

	ctlMu sync.Mutex
	ctl   quic.Stream // nil until the auth arrived

	gameMu sync.Mutex
	socks  map[uint32]*net.UDPConn // by flow and source port
}

func serve(c quic.Connection, game *net.UDPAddr) {
	l := &leg{conn: c, game: game, socks: map[uint32]*net.UDPConn{}}
	defer l.closeGame()
	go l.datagrams()
	s, err := c.AcceptStream(context.Background())
	if err != nil {
		return
	}
	typ, _, err := relay.ReadControl(s)
	if err != nil || typ != relay.TypeAuth {
		c.CloseWithError(1, "auth expected")
		return
	}
	l.ctlMu.Lock()
	l.ctl = s
	err = relay.WriteControl(s, relay.TypeKeepAlive, nil)
	l.ctlMu.Unlock()
	if err != nil {
		return
	}
	go l.tcpStreams()
	for {
		typ, p, err := relay.ReadControl(s)
		if err != nil {
			c.CloseWithError(0, "stream read failed")
			return
		}
		if typ == relay.TypeData && len(p) >= 3 {
			l.game_(p[0], uint16(p[1])<<8|uint16(p[2]), p[3:])
		}
	}
}

func (l *leg) closeGame() {
	l.gameMu.Lock()
	defer l.gameMu.Unlock()
	for _, s := range l.socks {
		s.Close()
	}
	l.socks = nil
}

func (l *leg) datagrams() {
	relay.ReceiveDatagrams(l.conn.ReceiveMessage, func(flow byte, srcPort uint16, payload, raw []byte) {
		if l.game == nil && raw != nil {
			// Already the frame the launcher expects back.
			l.toLauncher(flow, srcPort, payload, raw)
			return
		}
		l.game_(flow, srcPort, payload)
	})
}

// game_ hands one game datagram of the launcher on: to the game server, or
// straight back.
func (l *leg) game_(flow byte, srcPort uint16, payload []byte) {
	if l.game == nil {
		l.toLauncher(flow, srcPort, payload, nil)
		return
	}
	key := uint32(flow)<<16 | uint32(srcPort)
	l.gameMu.Lock()
	if l.socks == nil {
		l.gameMu.Unlock()
		return
	}
	s := l.socks[key]
	if s == nil {
		var err error
		if s, err = net.DialUDP("udp", nil, l.game); err != nil {
			l.gameMu.Unlock()
			return
		}
		s.SetReadBuffer(4 << 20)
		s.SetWriteBuffer(4 << 20)
		l.socks[key] = s
		go l.answers(s, flow, srcPort)
	}
	l.gameMu.Unlock()
	s.Write(payload)
}

// answers carries the game server's answers to one local game client back.
func (l *leg) answers(s *net.UDPConn, flow byte, srcPort uint16) {
	b := make([]byte, 65536)
	for {
		n, err := s.Read(b)
		if err != nil {
			return
		}
		l.toLauncher(flow, srcPort, b[:n], nil)
	}
}

// toLauncher sends one game datagram as a datagram frame (frame, when
// already encoded) or, when it is too large for one, as a bulk frame.
func (l *leg) toLauncher(flow byte, srcPort uint16, payload []byte, frame []byte) {
	if len(payload)+relay.DataHdr <= relay.DefaultBudget {
		if frame == nil {
			frame = relay.EncodeData(flow, srcPort, payload)
		}
		if l.conn.SendMessage(frame) == nil {
			return
		}
	}
	l.ctlMu.Lock()
	defer l.ctlMu.Unlock()
	if l.ctl != nil && len(payload)+3 <= relay.MaxControl {
		relay.WriteControl(l.ctl, relay.TypeData, relay.Bulk(flow, srcPort, payload))
	}
}

// tcpStreams echoes every later stream after its opening TCP frame.
func (l *leg) tcpStreams() {
	for {
		s, err := l.conn.AcceptStream(context.Background())
		if err != nil {
			return
		}
		go func() {
			if typ, _, err := relay.ReadControl(s); err != nil || typ != relay.TypeTCP {
				s.CancelRead(0)
				s.CancelWrite(0)
				return
			}
			io.Copy(s, s)
			s.Close()
		}()
	}
}
