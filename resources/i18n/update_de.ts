<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="de_DE" sourcelanguage="en">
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
    <name>MainWindow</name>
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
        <source>Failed to query latest client
version from update server.</source>
        <translation>Konnte aktuelle Client Version nicht
vom Aktualisierungsserver abfragen.</translation>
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
    <name>UpdateRun</name>
    <message>
        <source>Version %1 is older than the installed version %2. Install it anyway?</source>
        <translation>Version %1 ist älter als die installierte Version %2. Trotzdem installieren?</translation>
    </message>
</context>
</TS>
