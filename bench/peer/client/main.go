// peer-client: a minimal relay client on quic-go, for comparing relay
// clients in the benchmark. Like the launcher for one flow: a local UDP
// socket on loopback, a QUIC leg to the front (relay ALPNs, TLS 1.3, the
// front's certificate accepted by its SPKI pin only), the credential in an
// auth frame on the first stream, and then game datagrams both ways - data
// frames while they fit the datagram budget, bulk frames on the control
// stream beyond it.
//
// Once the leg is up it prints "port <local port>" on stdout; it runs until
// killed or until the leg ends. With --redial it dials a new leg whenever one
// ends (keepalive and idle timeout as the launcher's: 15 s and 30 s), the way
// a plain relay client without its own dead-path detection recovers.
package main

import (
	"context"
	"crypto/tls"
	"crypto/x509"
	"errors"
	"flag"
	"fmt"
	"net"
	"os"
	"sync"
	"time"

	"github.com/lucas-clemente/quic-go"

	"tarnpeer/relay"
)

func main() {
	front := flag.String("front", "", "the front's host:port")
	pin := flag.String("pin", "", "the front's SPKI pin")
	token := flag.String("token", "", "the credential sent in the auth frame")
	port := flag.Int("port", 0, "local UDP port of the flow (0: any free one)")
	flow := flag.Int("flow", 0, "the flow id")
	redial := flag.Bool("redial", false, "dial a new leg whenever the leg ends (the local socket stays)")
	flag.Parse()
	if *front == "" || *pin == "" {
		fail(errors.New("--front and --pin are needed"))
	}

	local, err := net.ListenUDP("udp", &net.UDPAddr{IP: net.IPv4(127, 0, 0, 1), Port: *port})
	if err != nil {
		fail(err)
	}
	local.SetReadBuffer(4 << 20)
	local.SetWriteBuffer(4 << 20)

	host, _, err := net.SplitHostPort(*front)
	if err != nil {
		fail(err)
	}
	want := *pin
	tlsConf := &tls.Config{
		ServerName: host,
		NextProtos: relay.ALPN,
		MinVersion: tls.VersionTLS13,
		// The pin replaces the chain check.
		InsecureSkipVerify: true,
		VerifyPeerCertificate: func(raw [][]byte, _ [][]*x509.Certificate) error {
			if len(raw) == 0 {
				return errors.New("tlsutil: SPKI pin mismatch")
			}
			c, err := x509.ParseCertificate(raw[0])
			if err != nil || relay.Pin(c) != want {
				return errors.New("tlsutil: SPKI pin mismatch")
			}
			return nil
		},
	}
	qconf := &quic.Config{
		EnableDatagrams: true,
		MaxIdleTimeout:  30 * time.Second,
		KeepAlivePeriod: 15 * time.Second,
	}

	c := &client{local: local, flow: byte(*flow)}
	go c.fromGame()
	for first := true; ; first = false {
		l, err := dial(*front, tlsConf, qconf, *token)
		if err != nil {
			if !*redial {
				fail(err)
			}
			fmt.Fprintln(os.Stderr, "peer-client:", err)
			time.Sleep(redialPause)
			continue
		}
		c.setLeg(l)
		if first {
			fmt.Printf("port %d\n", local.LocalAddr().(*net.UDPAddr).Port)
			os.Stdout.Sync()
		}
		go c.controlReader(l)
		c.fromFront(l)
		c.setLeg(nil)
		l.conn.CloseWithError(0, "bye")
		if !*redial {
			return
		}
	}
}

// After a dial that failed at once; a dial nobody answers takes its own
// time limit first.
const redialPause = 200 * time.Millisecond

// leg is one QUIC connection to the front with its control stream.
type leg struct {
	conn quic.Connection
	ctl  quic.Stream
	bulk sync.Mutex // one bulk frame at a time on the control stream
}

// dial makes a leg: the handshake, the auth frame and its answer.
func dial(front string, tlsConf *tls.Config, qconf *quic.Config, token string) (*leg, error) {
	ctx, cancel := context.WithTimeout(context.Background(), 8*time.Second)
	conn, err := quic.DialAddrContext(ctx, front, tlsConf, qconf)
	cancel()
	if err != nil {
		return nil, err
	}
	ctx, cancel = context.WithTimeout(context.Background(), 10*time.Second)
	ctl, err := conn.OpenStreamSync(ctx)
	cancel()
	if err == nil {
		err = relay.WriteControl(ctl, relay.TypeAuth, []byte(token))
	}
	if err == nil {
		_, _, err = relay.ReadControl(ctl)
	}
	if err != nil {
		conn.CloseWithError(0, "bye")
		return nil, err
	}
	return &leg{conn: conn, ctl: ctl}, nil
}

func fail(err error) {
	fmt.Fprintln(os.Stderr, "peer-client:", err)
	os.Exit(1)
}

type client struct {
	local *net.UDPConn
	flow  byte

	legMu sync.Mutex
	leg   *leg // nil between legs

	lastMu sync.Mutex
	last   *net.UDPAddr // the most recent local sender
}

func (c *client) setLeg(l *leg) {
	c.legMu.Lock()
	c.leg = l
	c.legMu.Unlock()
}

func (c *client) currentLeg() *leg {
	c.legMu.Lock()
	defer c.legMu.Unlock()
	return c.leg
}

// fromGame carries the local game client's datagrams to the front, over
// whichever leg is up; between legs they are lost, as on the path.
func (c *client) fromGame() {
	b := make([]byte, 65536)
	for {
		n, from, err := c.local.ReadFromUDP(b)
		if err != nil {
			if l := c.currentLeg(); l != nil {
				l.conn.CloseWithError(0, "bye")
			}
			return
		}
		c.lastMu.Lock()
		c.last = from
		c.lastMu.Unlock()
		l := c.currentLeg()
		if l == nil {
			continue
		}
		src := uint16(from.Port)
		if n+relay.DataHdr <= relay.DefaultBudget &&
			l.conn.SendMessage(relay.EncodeData(c.flow, src, b[:n])) == nil {
			continue
		}
		l.bulk.Lock()
		err = relay.WriteControl(l.ctl, relay.TypeData, relay.Bulk(c.flow, src, b[:n]))
		l.bulk.Unlock()
		if err != nil {
			l.conn.CloseWithError(0, "bulk write failed")
		}
	}
}

// fromFront is the datagram loop of one leg, until it ends: data frames and
// completed fragments go to the local game client.
func (c *client) fromFront(l *leg) {
	relay.ReceiveDatagrams(l.conn.ReceiveMessage, func(flow byte, srcPort uint16, payload, _ []byte) {
		c.deliver(flow, srcPort, payload)
	})
}

func (c *client) controlReader(l *leg) {
	for {
		typ, p, err := relay.ReadControl(l.ctl)
		if err != nil {
			l.conn.CloseWithError(0, "stream read failed")
			return
		}
		if typ == relay.TypeData && len(p) >= 3 {
			c.deliver(p[0], uint16(p[1])<<8|uint16(p[2]), p[3:])
		}
	}
}

// deliver sends a game datagram to the local game client it names, or, with
// source port 0, to the flow's most recent sender.
func (c *client) deliver(flow byte, srcPort uint16, payload []byte) {
	if flow != c.flow {
		return
	}
	var to *net.UDPAddr
	if srcPort != 0 {
		to = &net.UDPAddr{IP: net.IPv4(127, 0, 0, 1), Port: int(srcPort)}
	} else {
		c.lastMu.Lock()
		to = c.last
		c.lastMu.Unlock()
	}
	if to != nil {
		c.local.WriteToUDP(payload, to)
	}
}
