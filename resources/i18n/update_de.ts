<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="de_DE" sourcelanguage="en">
<context>
    <name>DeltaDownload</name>
    <message>
        <source>Stream %1, %2 OK (delta: %3 of %4)</source>
        <translation>Stream %1, %2 OK (Delta: %3 von %4)</translation>
    </message>
</context>
<context>
    <name>DirectoryUpdate</name>
    <message>
        <source>%1 could not be replaced: %2.</source>
        <translation>%1 konnte nicht ersetzt werden: %2.</translation>
    </message>
    <message>
        <source>%1 could not be installed: %2.</source>
        <translation>%1 konnte nicht installiert werden: %2.</translation>
    </message>
    <message>
        <source>the downloaded file does not match the list</source>
        <translation>die heruntergeladene Datei passt nicht zur Liste</translation>
    </message>
    <message>
        <source>Not removing %1: the updater keeps it.</source>
        <translation>%1 wird nicht gelöscht: die Aktualisierung behält diese Datei.</translation>
    </message>
    <message>
        <source>Could not write %1 to disk: %2</source>
        <translation>%1 konnte nicht auf den Datenträger geschrieben werden: %2</translation>
    </message>
</context>
<context>
    <name>FailureText</name>
    <message>
        <source>Unable to get temp directory in %1. Check that it can be written or set tempdir= in update.ini.</source>
        <translation>Konnte kein Temp Verzeichnis in %1 anlegen. Prüfen Sie, ob es beschreibbar ist, oder setzen Sie tempdir= in update.ini.</translation>
    </message>
    <message>
        <source>%1 is missing, cannot proceed. Reinstall the client to restore it.</source>
        <translation>%1 fehlt, kann nicht fortfahren. Installieren Sie den Client neu, um die Datei wiederherzustellen.</translation>
    </message>
    <message>
        <source>A file of version %1 does not match its signed list on any mirror (%2). Nothing was installed.</source>
        <translation>Eine Datei der Version %1 passt auf keinem Spiegelserver zu ihrer signierten Liste (%2). Es wurde nichts installiert.</translation>
    </message>
    <message>
        <source>%1 could not be replaced: %2. Close programs that use it and press Retry.</source>
        <translation>%1 konnte nicht ersetzt werden: %2. Schließen Sie Programme, die die Datei verwenden, und drücken Sie „Wiederholen“.</translation>
    </message>
    <message>
        <source>Unusable built-in publickey: %1</source>
        <translation>Unbrauchbarer eingebauter öffentlicher Schlüssel: %1</translation>
    </message>
    <message>
        <source>Unusable publickey in update.ini: %1</source>
        <translation>Unbrauchbarer öffentlicher Schlüssel (publickey) in update.ini: %1</translation>
    </message>
    <message>
        <source>%1 lists no mirror. Add one or reinstall the client.</source>
        <translation>%1 nennt keinen Spiegelserver. Tragen Sie einen ein oder installieren Sie den Client neu.</translation>
    </message>
    <message>
        <source>No mirror could be reached. Check the network connection or try again later.</source>
        <translation>Kein Spiegelserver war erreichbar. Prüfen Sie die Netzwerkverbindung oder versuchen Sie es später erneut.</translation>
    </message>
    <message>
        <source>No mirror could be reached (%1). Check the network connection or try again later.</source>
        <translation>Kein Spiegelserver war erreichbar (%1). Prüfen Sie die Netzwerkverbindung oder versuchen Sie es später erneut.</translation>
    </message>
    <message>
        <source>The file list of version %1 is not signed by a trusted key (%2). Nothing was installed.</source>
        <translation>Die Dateiliste der Version %1 ist nicht mit einem vertrauenswürdigen Schlüssel signiert (%2). Es wurde nichts installiert.</translation>
    </message>
    <message>
        <source>The download could not be stored in %1 (%2). Check the disk or set tempdir= in update.ini.</source>
        <translation>Der Download konnte nicht in %1 gespeichert werden (%2). Prüfen Sie den Datenträger oder setzen Sie tempdir= in update.ini.</translation>
    </message>
    <message>
        <source>Not enough free space in %1: %2 needed, %3 free. Free some space or set tempdir= in update.ini.</source>
        <translation>Nicht genug freier Speicher in %1: %2 benötigt, %3 frei. Geben Sie Speicher frei oder setzen Sie tempdir= in update.ini.</translation>
    </message>
    <message>
        <source>There is no room to install the update (%1). Free some space and press Retry.</source>
        <translation>Für die Installation der Aktualisierung ist kein Platz (%1). Geben Sie Speicher frei und drücken Sie „Wiederholen“.</translation>
    </message>
    <message>
        <source>The downloaded file list could not be read. Press Retry to fetch it again.</source>
        <translation>Die heruntergeladene Dateiliste konnte nicht gelesen werden. Drücken Sie „Wiederholen“, um sie erneut zu holen.</translation>
    </message>
    <message>
        <source>%1 file(s) could not be installed: %2. Close programs that use them and press Retry.</source>
        <translation>%1 Datei(en) konnten nicht installiert werden: %2. Schließen Sie Programme, die sie verwenden, und drücken Sie „Wiederholen“.</translation>
    </message>
    <message>
        <source>Installing stopped. The next start installs the rest.</source>
        <translation>Installation angehalten. Der nächste Start installiert den Rest.</translation>
    </message>
</context>
<context>
    <name>MainWindow</name>
    <message>
        <source>%1 received: the install stops after the file under way.</source>
        <translation>%1 empfangen: die Installation endet nach der laufenden Datei.</translation>
    </message>
    <message>
        <source>%1 received: the download stops, the next run resumes it.</source>
        <translation>%1 empfangen: der Download wird beendet, der nächste Lauf setzt ihn fort.</translation>
    </message>
    <message>
        <source>%1 received: the update stops.</source>
        <translation>%1 empfangen: das Update wird beendet.</translation>
    </message>
    <message>
        <source>%1 is missing, cannot proceed.</source>
        <translation>%1 fehlt, kann nicht fortfahren.</translation>
    </message>
    <message>
        <source>Error</source>
        <translation>Fehler</translation>
    </message>
    <message>
        <source>Question</source>
        <translation>Frage</translation>
    </message>
    <message>
        <source>Start Korvalink</source>
        <translation>Korvalink starten</translation>
    </message>
    <message>
        <source>Start Update</source>
        <translation>Update starten</translation>
    </message>
    <message>
        <source>Unable to get temp directory.</source>
        <translation>Konnte Temp Verzeichnis nicht finden.</translation>
    </message>
    <message>
        <source>Korvalink 3 Client Update</source>
        <translation>Korvalink 3 Client-Aktualisierung</translation>
    </message>
    <message>
        <source>&lt;span style=&quot;font-size:14pt; font-weight:bold;&quot;&gt;Korvalink 3 Client Update&lt;/span&gt;</source>
        <translation>&lt;span style=&quot;font-size:14pt; font-weight:bold;&quot;&gt;Korvalink 3 Client-Aktualisierung&lt;/span&gt;</translation>
    </message>
    <message>
        <source>Korvalink web site</source>
        <translation>Korvalink-Webseite</translation>
    </message>
    <message>
        <source>Version:</source>
        <translation>Version:</translation>
    </message>
    <message>
        <source>Version to install</source>
        <translation>Zu installierende Version</translation>
    </message>
    <message>
        <source>Download speed</source>
        <translation>Download-Geschwindigkeit</translation>
    </message>
    <message>
        <source>Amount downloaded</source>
        <translation>Heruntergeladene Menge</translation>
    </message>
    <message>
        <source>Total size</source>
        <translation>Gesamtgröße</translation>
    </message>
    <message>
        <source>Total progress</source>
        <translation>Gesamtfortschritt</translation>
    </message>
    <message>
        <source>What the update is doing</source>
        <translation>Was die Aktualisierung gerade tut</translation>
    </message>
    <message>
        <source>Details log</source>
        <translation>Protokoll</translation>
    </message>
    <message>
        <source>Details</source>
        <translation>Details</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>Abbrechen</translation>
    </message>
    <message>
        <source>%1% - %2</source>
        <translation>%1% - %2</translation>
    </message>
    <message>
        <source>&lt;p&gt;Update in progress.&lt;/p&gt;&lt;p&gt;Stop the download and close the window? The next start resumes the download where it stopped.&lt;/p&gt;</source>
        <translation>&lt;p&gt;Aktualisierung läuft momentan.&lt;/p&gt;&lt;p&gt;Download anhalten und Fenster schließen? Der nächste Start setzt den Download dort fort, wo er angehalten wurde.&lt;/p&gt;</translation>
    </message>
    <message>
        <source>&lt;p&gt;The update is being installed.&lt;/p&gt;&lt;p&gt;Stop installing and close the window? The file being installed is finished first; the next start installs the rest.&lt;/p&gt;</source>
        <translation>&lt;p&gt;Die Aktualisierung wird installiert.&lt;/p&gt;&lt;p&gt;Installation anhalten und Fenster schließen? Die Datei, die gerade installiert wird, wird noch fertiggestellt; der nächste Start installiert den Rest.&lt;/p&gt;</translation>
    </message>
    <message>
        <source>Resume</source>
        <translation>Fortsetzen</translation>
    </message>
    <message>
        <source>Update</source>
        <translation>Aktualisierung</translation>
    </message>
    <message>
        <source>Download cancelled. Push &quot;Details&quot; to check reasons.</source>
        <translation>Download abgebrochen. Die Gründe zeigt „Details“.</translation>
    </message>
    <message>
        <source>Retry</source>
        <translation>Wiederholen</translation>
    </message>
</context>
<context>
    <name>ProductDownloadSession</name>
    <message>
        <source>Stream %1: %2</source>
        <translation>Stream %1: %2</translation>
    </message>
    <message>
        <source>Stream %1 got error %2</source>
        <translation>Stream %1 meldet Fehler %2</translation>
    </message>
    <message>
        <source>Unable to initialize session with %1.</source>
        <translation>Sitzung mit %1 kann nicht begonnen werden.</translation>
    </message>
    <message>
        <source>Asking %1 for the file list as well</source>
        <translation>Frage zusätzlich %1 nach der Dateiliste</translation>
    </message>
    <message>
        <source>The file list came first from %1</source>
        <translation>Die Dateiliste kam zuerst von %1</translation>
    </message>
    <message>
        <source>No file list from %1: %2</source>
        <translation>Keine Dateiliste von %1: %2</translation>
    </message>
    <message>
        <source>Stream %1 also fetches %2 from %3</source>
        <translation>Stream %1 holt %2 zusätzlich von %3</translation>
    </message>
    <message>
        <source>%1 is fetched in parts</source>
        <translation>%1 wird in Teilen geladen</translation>
    </message>
    <message>
        <source>%1 OK, all parts</source>
        <translation>%1 OK, alle Teile</translation>
    </message>
    <message>
        <source>The parts of %1 do not match its checksum; it is fetched whole</source>
        <translation>Die Teile von %1 passen nicht zu seiner Prüfsumme; die Datei wird ganz geladen</translation>
    </message>
</context>
<context>
    <name>ProgressLines</name>
    <message>
        <source>%1: %2 of %3</source>
        <translation>%1: %2 von %3</translation>
    </message>
    <message>
        <source> (%1%)</source>
        <translation> (%1%)</translation>
    </message>
    <message>
        <source>, %1/s</source>
        <translation>, %1/s</translation>
    </message>
    <message>
        <source>, about %1 s left</source>
        <translation>, noch etwa %1 s</translation>
    </message>
    <message>
        <source>, about %1 min left</source>
        <translation>, noch etwa %1 min</translation>
    </message>
    <message>
        <source>, about %1 h %2 min left</source>
        <translation>, noch etwa %1 h %2 min</translation>
    </message>
    <message>
        <source>, %1 of %2 files</source>
        <translation>, %1 von %2 Dateien</translation>
    </message>
    <message>
        <source>Checking</source>
        <translation>Prüfen</translation>
    </message>
    <message>
        <source>Downloading</source>
        <translation>Download</translation>
    </message>
    <message>
        <source>Installing</source>
        <translation>Installieren</translation>
    </message>
    <message>
        <source>Connecting</source>
        <translation>Verbinden</translation>
    </message>
</context>
<context>
    <name>QObject</name>
    <message>
        <source>Error</source>
        <translation>Fehler</translation>
    </message>
    <message>
        <source>Couldn&apos;t get the latest client version: the version server %1 (UDP port %2) did not answer, and no mirror announced it (tried: %3).

To update anyway, start the updater with a client type and version:
update TYPE VERSION, for example: update %4 1234</source>
        <translation>Die aktuelle Client-Version konnte nicht ermittelt werden: Der Versionsserver %1 (UDP-Port %2) hat nicht geantwortet, und kein Spiegelserver hat sie angekündigt (versucht: %3).

Um trotzdem zu aktualisieren, starten Sie das Update-Programm mit Client-Typ und Version:
update TYP VERSION, zum Beispiel: update %4 1234</translation>
    </message>
    <message>
        <source>none, mirrors.ini names no mirror</source>
        <translation>keiner, mirrors.ini nennt keinen Spiegelserver</translation>
    </message>
    <message>
        <source>Can&apos;t detect default parameters</source>
        <translation>Konnte Standard Parameter nicht finden</translation>
    </message>
    <message>
        <source>Wrong version code</source>
        <translation>Falsche Versionsnummer</translation>
    </message>
    <message>
        <source>No client type specified</source>
        <translation>Kein Client Type angegeben</translation>
    </message>
    <message>
        <source>No client version specified</source>
        <translation>Keine Client Version angegeben</translation>
    </message>
    <message>
        <source>Another update is already running in %1.</source>
        <translation>Eine andere Aktualisierung läuft bereits in %1.</translation>
    </message>
</context>
<context>
    <name>QuestionBoxes</name>
    <message>
        <source>Question</source>
        <translation>Frage</translation>
    </message>
    <message>
        <source>Retry</source>
        <translation>Wiederholen</translation>
    </message>
    <message>
        <source>Ignore</source>
        <translation>Ignorieren</translation>
    </message>
    <message>
        <source>Abort</source>
        <translation>Abbrechen</translation>
    </message>
    <message>
        <source>Retry tries again, Ignore skips this file, Abort stops the update.</source>
        <translation>„Wiederholen“ versucht es noch einmal, „Ignorieren“ überspringt diese Datei, „Abbrechen“ beendet die Aktualisierung.</translation>
    </message>
</context>
<context>
    <name>RunStatus</name>
    <message>
        <source>mirror %1 of %2 (%3)</source>
        <translation>Spiegelserver %1 von %2 (%3)</translation>
    </message>
    <message>
        <source>Retrying (attempt %1 of %2 in %3 s)</source>
        <translation>Neuer Versuch (Versuch %1 von %2 in %3 s)</translation>
    </message>
    <message>
        <source>Mirror %1 does not answer, continuing with %2</source>
        <translation>Spiegelserver %1 antwortet nicht, weiter mit %2</translation>
    </message>
    <message>
        <source>No data for %1 s, waiting for the stall limit (%2 s)</source>
        <translation>Seit %1 s keine Daten, warte bis zur Stillstandsgrenze (%2 s)</translation>
    </message>
    <message>
        <source>Ready to update to version %1.</source>
        <translation>Bereit für die Aktualisierung auf Version %1.</translation>
    </message>
    <message>
        <source>Removing the files of an earlier download...</source>
        <translation>Entferne die Dateien eines früheren Downloads...</translation>
    </message>
    <message>
        <source>Connecting...</source>
        <translation>Verbinde...</translation>
    </message>
    <message>
        <source>Connecting to %1...</source>
        <translation>Verbinde mit %1...</translation>
    </message>
    <message>
        <source>Fetching the file list...</source>
        <translation>Lade die Dateiliste...</translation>
    </message>
    <message>
        <source>Checking installed files (%1 of %2)</source>
        <translation>Prüfe installierte Dateien (%1 von %2)</translation>
    </message>
    <message>
        <source>Downloading: %1 of %2 files</source>
        <translation>Download: %1 von %2 Dateien</translation>
    </message>
    <message>
        <source>%1, about %2 left</source>
        <translation>%1, noch etwa %2</translation>
    </message>
    <message>
        <source>Installing (%1 of %2)</source>
        <translation>Installiere (%1 von %2)</translation>
    </message>
    <message>
        <source>Stopping after the file being installed (%1 of %2)...</source>
        <translation>Halte nach der Datei an, die gerade installiert wird (%1 von %2)...</translation>
    </message>
    <message>
        <source>Finished: version %1 is installed.</source>
        <translation>Fertig: Version %1 ist installiert.</translation>
    </message>
    <message>
        <source>Cancelled. &quot;Resume&quot; continues the download.</source>
        <translation>Abgebrochen. „Fortsetzen“ setzt den Download fort.</translation>
    </message>
    <message>
        <source>Stopped: %1</source>
        <translation>Angehalten: %1</translation>
    </message>
    <message>
        <source>Failed: %1</source>
        <translation>Fehlgeschlagen: %1</translation>
    </message>
    <message>
        <source>%1 of %2</source>
        <translation>%1 von %2</translation>
    </message>
    <message>
        <source> (%1%)</source>
        <translation> (%1%)</translation>
    </message>
    <message>
        <source>, %1/s</source>
        <translation>, %1/s</translation>
    </message>
    <message>
        <source>, about %1 left</source>
        <translation>, noch etwa %1</translation>
    </message>
    <message>
        <source>, %1 of %2 files</source>
        <translation>, %1 von %2 Dateien</translation>
    </message>
    <message>
        <source>%1 s</source>
        <translation>%1 s</translation>
    </message>
    <message>
        <source>%1 min %2 s</source>
        <translation>%1 min %2 s</translation>
    </message>
    <message>
        <source>%1 h %2 min</source>
        <translation>%1 h %2 min</translation>
    </message>
</context>
<context>
    <name>SingleFileDownloadStream</name>
    <message>
        <source>Download error. Timeout %1 seconds to repeat.</source>
        <translation>Download-Fehler. Neuer Versuch in %1 Sekunden.</translation>
    </message>
    <message>
        <source>Download attempt %1</source>
        <translation>Download-Versuch %1</translation>
    </message>
</context>
<context>
    <name>SizeFormat</name>
    <message>
        <source>%1 KB</source>
        <translation>%1 KB</translation>
    </message>
    <message>
        <source>%1 KB/s</source>
        <translation>%1 KB/s</translation>
    </message>
</context>
<context>
    <name>UnattendedUpdate</name>
    <message>
        <source>%1 received, the update is stopping already.</source>
        <translation>%1 empfangen, das Update wird bereits beendet.</translation>
    </message>
    <message>
        <source>%1 received: the install stops after the file under way.</source>
        <translation>%1 empfangen: die Installation endet nach der laufenden Datei.</translation>
    </message>
    <message>
        <source>%1 received: the download stops, the next run resumes it.</source>
        <translation>%1 empfangen: der Download wird beendet, der nächste Lauf setzt ihn fort.</translation>
    </message>
    <message>
        <source>%1 received: the update stops once the old download is removed.</source>
        <translation>%1 empfangen: das Update endet, sobald der alte Download entfernt ist.</translation>
    </message>
    <message>
        <source>%1 received: the update is installed, the run ends by itself.</source>
        <translation>%1 empfangen: das Update ist installiert, der Lauf endet von selbst.</translation>
    </message>
    <message>
        <source>%1 received: the update stops.</source>
        <translation>%1 empfangen: das Update wird beendet.</translation>
    </message>
</context>
<context>
    <name>WriteProbe</name>
    <message>
        <source>Cannot write to the installation directory %1: %2</source>
        <translation>Kann nicht in das Installationsverzeichnis %1 schreiben: %2</translation>
    </message>
</context>
<context>
    <name>UpdateRun</name>
    <message>
        <source>Version %1 is older than the installed version %2. Install it anyway?</source>
        <translation>Version %1 ist älter als die installierte Version %2. Trotzdem installieren?</translation>
    </message>
</context>
</TS>
