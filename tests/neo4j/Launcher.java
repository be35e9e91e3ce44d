// The test server: one embedded Neo4j with Bolt on a loopback port, HTTP off, and
// authentication on with the password given. Runs until it is terminated.
//
//   java -cp <class path> Launcher.java <home dir> <bolt port> <password file> <tls dir>
//
// Bolt takes TLS too (optional, with the certificate and key in <tls dir>), so both
// plain and encrypted connections reach the same server. Prints "ready" once the
// password is set and Bolt accepts connections.

import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Map;

import org.neo4j.configuration.GraphDatabaseSettings;
import org.neo4j.configuration.connectors.BoltConnector;
import org.neo4j.configuration.connectors.HttpConnector;
import org.neo4j.configuration.connectors.HttpsConnector;
import org.neo4j.configuration.helpers.SocketAddress;
import org.neo4j.dbms.api.DatabaseManagementService;
import org.neo4j.dbms.api.DatabaseManagementServiceBuilder;

public class Launcher {
  public static void main(String[] args) throws Exception {
    Path home = Path.of(args[0]);
    int port = Integer.parseInt(args[1]);
    String password = Files.readString(Path.of(args[2])).strip();
    String tls = Path.of(args[3]).toAbsolutePath().toString();
    Path tlsSettings = Path.of(args[3], "bolt-tls.conf");
    Files.writeString(tlsSettings, String.join("\n",
        "server.bolt.tls_level=OPTIONAL",
        "dbms.ssl.policy.bolt.enabled=true",
        "dbms.ssl.policy.bolt.base_directory=" + tls,
        "dbms.ssl.policy.bolt.private_key=localhost.key",
        "dbms.ssl.policy.bolt.public_certificate=localhost.pem",
        "dbms.ssl.policy.bolt.client_auth=NONE", ""));

    // A restart over existing data keeps the password set by the first start.
    boolean fresh = !Files.exists(home);
    DatabaseManagementService service = new DatabaseManagementServiceBuilder(home)
        .setConfig(BoltConnector.enabled, true)
        .setConfig(BoltConnector.listen_address, new SocketAddress("127.0.0.1", port))
        .setConfig(HttpConnector.enabled, false)
        .setConfig(HttpsConnector.enabled, false)
        .setConfig(GraphDatabaseSettings.auth_enabled, true)
        // Tests log in with wrong passwords on purpose: no lock-out after a few of them.
        .setConfig(GraphDatabaseSettings.auth_max_failed_attempts, 0)
        .setConfig(GraphDatabaseSettings.pagecache_memory, 64L * 1024 * 1024)
        .loadPropertiesFromFile(tlsSettings)
        .build();
    Runtime.getRuntime().addShutdownHook(new Thread(service::shutdown));

    if (fresh) {
      service.database(GraphDatabaseSettings.SYSTEM_DATABASE_NAME).executeTransactionally(
          "ALTER USER neo4j SET PASSWORD $password CHANGE NOT REQUIRED",
          Map.of("password", password));
    }
    System.out.println("ready");
    System.out.flush();
    Thread.currentThread().join();
  }
}
