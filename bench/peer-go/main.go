// gopeer: the benchmark's peer relay, a stdio tunnel client written the way
// a Go user would write one, on gorilla/websocket and crypto/tls with their
// defaults. It does what the broker's tunnel needs and nothing more: dial
// SERVER/v1/tunnel (ws for http, wss for https), send the open message, wait
// for the ready message, then relay standard input to binary messages (one
// read of up to 32 KiB per message) and binary messages to standard output,
// skipping text messages; gorilla answers pings and close frames itself.
//
//	gopeer -server URL -token TOKEN -target ID [-ca FILE] [-refresh]
//	       [-write-buffer BYTES]
//
// -write-buffer is gorilla's WriteBufferSize, 32 KiB here so that each
// message goes out as one frame in one write, as the project's client sends
// it; 0 takes gorilla's default (4 KiB), which splits every 32 KiB message
// into eight frames and eight writes (eight TLS records over wss).
//
// -refresh first asks the broker for the session (GET /v1/session with the
// token) and checks that the target is listed, as the project's client must
// do before it dials; without it the peer only opens the tunnel.
//
// On stderr: "gopeer: tls CIPHER" once the tunnel is up over wss, and
// "gopeer: close CODE" when the broker closes the tunnel with a close frame.
// Exit status 0 at the end of standard input or a close frame, 1 on any
// failure. Build: GO111MODULE=off GOPATH=/usr/share/gocode go build (Debian's
// golang-github-gorilla-websocket-dev); bench/run.sh does.
package main

import (
	"crypto/tls"
	"crypto/x509"
	"encoding/json"
	"errors"
	"flag"
	"fmt"
	"io"
	"net/http"
	"net/url"
	"os"
	"strings"
	"time"

	"github.com/gorilla/websocket"
)

const relayBuffer = 32768

func fail(format string, args ...interface{}) {
	fmt.Fprintf(os.Stderr, "gopeer: "+format+"\n", args...)
	os.Exit(1)
}

func tunnelURL(server string) (string, error) {
	u, err := url.Parse(strings.TrimRight(server, "/") + "/v1/tunnel")
	if err != nil {
		return "", err
	}
	switch strings.ToLower(u.Scheme) {
	case "http":
		u.Scheme = "ws"
	case "https":
		u.Scheme = "wss"
	default:
		return "", errors.New("broker URL must use http or https")
	}
	return u.String(), nil
}

func tlsConfig(caFile string) *tls.Config {
	if caFile == "" {
		return &tls.Config{} // the system's roots
	}
	pem, err := os.ReadFile(caFile)
	if err != nil {
		fail("%v", err)
	}
	roots := x509.NewCertPool()
	if !roots.AppendCertsFromPEM(pem) {
		fail("no certificate in %s", caFile)
	}
	return &tls.Config{RootCAs: roots}
}

// refresh asks for the session as the project's client does before every
// tunnel, and checks that the broker still lists the target.
func refresh(server, token, target string, cfg *tls.Config) {
	client := &http.Client{
		Timeout: 15 * time.Second,
		Transport: &http.Transport{
			Proxy:             http.ProxyFromEnvironment,
			TLSClientConfig:   cfg.Clone(),
			ForceAttemptHTTP2: true,
		},
	}
	req, err := http.NewRequest("GET", strings.TrimRight(server, "/")+"/v1/session", nil)
	if err != nil {
		fail("%v", err)
	}
	req.Header.Set("Authorization", "Bearer "+token)
	resp, err := client.Do(req)
	if err != nil {
		fail("could not reach the broker: %v", err)
	}
	defer resp.Body.Close()
	var reply struct {
		OK      bool `json:"ok"`
		Targets []struct {
			ID string `json:"id"`
		} `json:"targets"`
	}
	if err := json.NewDecoder(io.LimitReader(resp.Body, 1<<20)).Decode(&reply); err != nil {
		fail("invalid session reply: %v", err)
	}
	if resp.StatusCode != 200 || !reply.OK {
		fail("session refused (status %d)", resp.StatusCode)
	}
	for _, t := range reply.Targets {
		if t.ID == target {
			client.CloseIdleConnections()
			return
		}
	}
	fail("target %s is not listed", target)
}

func open(server, token, target string, cfg *tls.Config, writeBuffer int) *websocket.Conn {
	u, err := tunnelURL(server)
	if err != nil {
		fail("%v", err)
	}
	dialer := websocket.Dialer{
		HandshakeTimeout: 10 * time.Second,
		TLSClientConfig:  cfg,
		WriteBufferSize:  writeBuffer,
		// No proxy for the tunnel: Proxy stays nil.
	}
	conn, _, err := dialer.Dial(u, nil)
	if err != nil {
		fail("could not open the relay: %v", err)
	}
	openMessage, _ := json.Marshal(struct {
		Target string `json:"target"`
		Token  string `json:"token"`
		Type   string `json:"type"`
	}{target, token, "open"})
	if err := conn.WriteMessage(websocket.TextMessage, append(openMessage, '\n')); err != nil {
		fail("open message: %v", err)
	}
	conn.SetReadDeadline(time.Now().Add(12 * time.Second))
	_, payload, err := conn.ReadMessage()
	if err != nil {
		fail("relay handshake failed: %v", err)
	}
	conn.SetReadDeadline(time.Time{})
	var ready struct {
		Type      string `json:"type"`
		ExpiresAt int64  `json:"expires_at"`
		Code      string `json:"code"`
	}
	if json.Unmarshal(payload, &ready) != nil || ready.Type != "ready" {
		fail("relay target was not ready")
	}
	if t, ok := conn.UnderlyingConn().(*tls.Conn); ok {
		fmt.Fprintf(os.Stderr, "gopeer: tls %s\n",
			tls.CipherSuiteName(t.ConnectionState().CipherSuite))
	}
	return conn
}

// download copies binary messages to standard output until the tunnel ends.
func download(conn *websocket.Conn, done chan<- int) {
	// A plain writer, so that io.CopyBuffer uses this one buffer rather
	// than os.File's ReadFrom, which takes a new one per message.
	out := struct{ io.Writer }{os.Stdout}
	buf := make([]byte, relayBuffer)
	for {
		kind, r, err := conn.NextReader()
		if err != nil {
			var ce *websocket.CloseError
			if errors.As(err, &ce) {
				fmt.Fprintf(os.Stderr, "gopeer: close %d\n", ce.Code)
				done <- 0
			} else {
				fmt.Fprintf(os.Stderr, "gopeer: %v\n", err)
				done <- 1
			}
			return
		}
		if kind != websocket.BinaryMessage {
			continue
		}
		if _, err := io.CopyBuffer(out, r, buf); err != nil {
			fmt.Fprintf(os.Stderr, "gopeer: %v\n", err)
			done <- 1
			return
		}
	}
}

// upload sends each read of standard input as one binary message.
func upload(conn *websocket.Conn, done chan<- int) {
	buf := make([]byte, relayBuffer)
	for {
		n, err := os.Stdin.Read(buf)
		if n > 0 {
			if werr := conn.WriteMessage(websocket.BinaryMessage, buf[:n]); werr != nil {
				fmt.Fprintf(os.Stderr, "gopeer: %v\n", werr)
				done <- 1
				return
			}
		}
		if err == io.EOF {
			done <- 0
			return
		}
		if err != nil {
			fmt.Fprintf(os.Stderr, "gopeer: %v\n", err)
			done <- 1
			return
		}
	}
}

func main() {
	server := flag.String("server", "", "broker URL (http or https)")
	token := flag.String("token", "", "session token")
	target := flag.String("target", "", "target ID")
	caFile := flag.String("ca", "", "CA certificates (PEM) to trust instead of the system's")
	doRefresh := flag.Bool("refresh", false, "GET /v1/session before dialling")
	writeBuffer := flag.Int("write-buffer", relayBuffer, "gorilla's WriteBufferSize (0: its default)")
	flag.Parse()
	if *server == "" || *token == "" || *target == "" {
		fail("usage: gopeer -server URL -token TOKEN -target ID [-ca FILE] [-refresh]")
	}
	cfg := tlsConfig(*caFile)
	if *doRefresh {
		refresh(*server, *token, *target, cfg)
	}
	conn := open(*server, *token, *target, cfg, *writeBuffer)
	done := make(chan int, 2)
	go download(conn, done)
	go upload(conn, done)
	status := <-done
	conn.Close()
	os.Exit(status)
}
